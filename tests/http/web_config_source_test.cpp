// The web configuration as each new connection sees it while files change.
#include "http/web_config_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_certificates.hpp"

namespace {

using ::testing::HasSubstr;
using Settings = std::shared_ptr<const http::ServingSettings>;

// The file names have no directory, so they have to be found relative to the config file, next to
// which Install writes them.
const std::string kTlsConfig = "tls_server_config: {cert_file: server.crt, key_file: server.key}\n";

// Each test gets its own directory with a working config, certificate and key, and changes those
// files between connections. What the source reports through its callback collects in notes_, so a
// test can count the reports.
class WebConfigSourceTest : public ::testing::Test {
 protected:
  WebConfigSourceTest() : ca_("Test CA") {
    Install(ca_.Issue("first"));
    path_ = dir_.Write("web.yml", kTlsConfig);
  }

  // The two files are replaced one after the other, so a reader in between meets the new
  // certificate with the old key.
  void Install(const testcert::KeyPair& pair) {
    dir_.Write("server.crt", pair.certPem);
    dir_.Write("server.key", pair.keyPem);
  }

  // The callback holds a pointer to the fixture, so the source must not outlive it. The text is
  // copied because a string_view does not own its characters.
  http::WebConfigSource MakeSource() {
    return http::WebConfigSource(path_,
                                 [this](std::string_view text) { notes_.emplace_back(text); });
  }

  // Records the error text and returns null on failure; tests assert on the pointer before they
  // look inside.
  static Settings MustGet(http::WebConfigSource& source) {
    auto result = source.ForConnection();
    if (auto* error = std::get_if<sys::Error>(&result)) {
      ADD_FAILURE() << error->text;
      return nullptr;
    }
    return std::get<Settings>(result);
  }

  // Makes a real handshake with the given settings and returns the certificate's common name,
  // which tells the installed pairs apart. The name is empty if the handshake fails.
  std::string ServedName(const Settings& settings) {
    testcert::ClientSide client;
    client.caPem = ca_.CertPem();
    return testcert::Handshake(*settings->tls, client).serverCommonName;
  }

  testcert::TempDir dir_;
  testcert::Authority ca_;
  std::string path_;
  std::vector<std::string> notes_;
};

// Compares pointers, not contents: as long as the files are unchanged, connections share one
// settings object. Without any users configured the auth object still exists and reports itself
// open.
TEST_F(WebConfigSourceTest, UnchangedFilesKeepTheSameSettings) {
  auto source = MakeSource();
  Settings first = MustGet(source);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(first->tls, nullptr);
  EXPECT_TRUE(first->auth->Open());
  EXPECT_EQ(MustGet(source), first);
  EXPECT_EQ(MustGet(source), first);
}

TEST_F(WebConfigSourceTest, ReplacedCertificateServesTheNextConnection) {
  auto source = MakeSource();
  Settings first = MustGet(source);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ServedName(first), "first");

  // No call tells the source about the new files; the next ForConnection has to notice them
  // itself.
  Install(ca_.Issue("second"));
  Settings second = MustGet(source);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(ServedName(second), "second");
  // A connection still holding the old settings keeps working with them.
  EXPECT_EQ(ServedName(first), "first");
  // A successful reload is silent; the callback is not called for it.
  EXPECT_TRUE(notes_.empty());
}

TEST_F(WebConfigSourceTest, ChangedFileSwitchesFeatures) {
  auto source = MakeSource();
  ASSERT_NE(MustGet(source), nullptr);
  // The new config drops the TLS section, so the next connection gets a null tls pointer. The user
  // entry only needs the form of a bcrypt hash, as no password is checked here.
  dir_.Write(
      "web.yml",
      "http_server_config: {headers: {X-Served-By: test}}\n"
      "basic_auth_users: {alice: $2b$04$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234}\n");
  Settings plain = MustGet(source);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->tls, nullptr);
  EXPECT_FALSE(plain->auth->Open());
  using Header = std::pair<std::string, std::string>;
  EXPECT_EQ(plain->Headers(), (std::vector<Header>{{"X-Served-By", "test"}}));
}

// Walks one source through a chain of broken and repaired states, so each count of notes includes
// those from the steps before.
TEST_F(WebConfigSourceTest, FailedReadRefusesAndIsNotedOncePerChange) {
  auto source = MakeSource();
  ASSERT_NE(MustGet(source), nullptr);

  // A key that belongs to another certificate: every connection is refused,
  // the reason noted once.
  dir_.Write("server.key", testcert::StrayKeyPem());
  for (int i = 0; i < 3; ++i) {
    auto result = source.ForConnection();
    ASSERT_TRUE(std::holds_alternative<sys::Error>(result));
    EXPECT_THAT(std::get<sys::Error>(result).text, HasSubstr("key_file"));
  }
  // Three refused connections, one note: the error is returned to each caller but reported only
  // when the files have changed.
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_THAT(notes_[0], HasSubstr("does not match the certificate"));

  // Broken differently: a new note.
  dir_.Write("web.yml", kTlsConfig + "basic_auth_users: {alice: plain}\n");
  // Asked twice on purpose; the second refusal must not add another note.
  EXPECT_TRUE(std::holds_alternative<sys::Error>(source.ForConnection()));
  EXPECT_TRUE(std::holds_alternative<sys::Error>(source.ForConnection()));
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_THAT(notes_[1], HasSubstr("basic_auth_users.alice: not a bcrypt hash"));

  // Config fixed, key still wrong: the key file is still watched and the
  // config's change alone brings the key's error back, noted once more.
  dir_.Write("web.yml", kTlsConfig);
  EXPECT_TRUE(std::holds_alternative<sys::Error>(source.ForConnection()));
  ASSERT_EQ(notes_.size(), 3u);

  // Repaired: served again, nothing more noted.
  Install(ca_.Issue("repaired"));
  // The new pair ends the refusals without a new source being made, and the count stays at three.
  Settings repaired = MustGet(source);
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(ServedName(repaired), "repaired");
  EXPECT_EQ(notes_.size(), 3u);
}

// An explicit request reads the files whatever their stamps say, and tells
// of a failure each time it is asked.
TEST_F(WebConfigSourceTest, RereadReadsEvenUnchangedFiles) {
  auto source = MakeSource();
  Settings first = MustGet(source);
  ASSERT_NE(first, nullptr);
  auto reread = source.Reread();
  ASSERT_TRUE(std::holds_alternative<Settings>(reread));
  // The contents are the same, yet the object is a new one. It also replaces the current settings,
  // so the next connection receives this very object.
  EXPECT_NE(std::get<Settings>(reread), first);
  EXPECT_EQ(MustGet(source), std::get<Settings>(reread));

  dir_.Write("server.key", testcert::StrayKeyPem());
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::holds_alternative<sys::Error>(source.Reread()));
  }
  EXPECT_TRUE(std::holds_alternative<sys::Error>(source.ForConnection()));
  // One note for each of the two failed rereads; the connection after them is refused but adds
  // none, since nothing changed in between.
  EXPECT_EQ(notes_.size(), 2u);
}

// The misspelt key makes the very first read fail. The caller gets that error directly, so the
// callback stays silent; notes are for failures after a good start.
TEST_F(WebConfigSourceTest, FirstReadErrorIsReturnedNotNoted) {
  dir_.Write("web.yml", "tls_server_confg: {}\n");
  auto source = MakeSource();
  auto result = source.ForConnection();
  ASSERT_TRUE(std::holds_alternative<sys::Error>(result));
  EXPECT_EQ(std::get<sys::Error>(result).text,
            "web config " + path_ + ": unknown key \"tls_server_confg\"");
  EXPECT_TRUE(notes_.empty());
}

TEST_F(WebConfigSourceTest, RemovedFileRefusesUntilItReturns) {
  auto source = MakeSource();
  ASSERT_NE(MustGet(source), nullptr);
  // Renaming moves the file away and back without altering its contents, so it is the absence
  // alone that refuses the connection. The return must be noticed too, and only the refusal leaves
  // a note.
  std::filesystem::rename(dir_.Path() / "server.crt", dir_.Path() / "away.crt");
  auto result = source.ForConnection();
  ASSERT_TRUE(std::holds_alternative<sys::Error>(result));
  EXPECT_THAT(std::get<sys::Error>(result).text, HasSubstr("no such file or directory"));
  std::filesystem::rename(dir_.Path() / "away.crt", dir_.Path() / "server.crt");
  EXPECT_NE(MustGet(source), nullptr);
  EXPECT_EQ(notes_.size(), 1u);
}

TEST_F(WebConfigSourceTest, ConcurrentConnectionsWhileFilesChange) {
  // A separate atomic counter stands in for notes_ here, because the callback may run on several
  // threads and the vector has no lock.
  std::atomic<int> notes{0};
  http::WebConfigSource source(path_, [&](std::string_view) { ++notes; });
  // One good read before the threads start, so the test begins from working settings.
  ASSERT_NE(MustGet(source), nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::vector<std::thread> connections;
  for (int t = 0; t < 4; ++t) {
    connections.emplace_back([&] {
      while (!stop) {
        // Errors are fine while a renewal is half written; crashes are not.
        auto result = source.ForConnection();
        if (auto* settings = std::get_if<Settings>(&result)) {
          if (*settings && (*settings)->tls) ++served;
        }
      }
    });
  }
  // Each round replaces two files while four threads keep asking, so some of them may see a pair
  // that does not match.
  for (int i = 0; i < 20; ++i) Install(ca_.Issue("renewal-" + std::to_string(i)));
  stop = true;
  // Joining before the checks means nobody else is using the source any more, and the count of
  // served connections is final.
  for (auto& thread : connections) thread.join();
  EXPECT_GT(served.load(), 0);
  // Whatever mixed states were seen on the way, the source must end on the last pair; the loop's
  // final index is 19.
  EXPECT_EQ(ServedName(MustGet(source)), "renewal-19");
}

}  // namespace
