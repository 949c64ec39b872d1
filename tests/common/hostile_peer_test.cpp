// Calls against peers that misbehave on purpose: replies whose framing never
// ends or trickles in, certificates and protocol versions the client must
// refuse, addresses that must not lead anywhere else, and redirects that must
// not take the token along. Every case runs through RunCalls.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call_fixture.hpp"
#include "common/body_decoder.hpp"
#include "common/call_engine.hpp"
#include "common/calls.hpp"
#include "common/client.hpp"
#include "failing_allocator.hpp"
#include "hostile_peer.hpp"

namespace common {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpeer::HostilePeer;
using testpeer::PeerOptions;

PeerOptions Options(std::string host, int listeners, std::string tls, bool weak) {
  PeerOptions options;
  options.host = std::move(host);
  options.listeners = listeners;
  options.tls = std::move(tls);
  options.weak = weak;
  return options;
}

// The failing steps as the case tables hold them.
constexpr sys::Step kSendStep = sys::Step::kConnect;
constexpr sys::Step kReadStep = sys::Step::kBody;

// How long after its limit a call may still be reported: a correctness
// bound (the call ends because of its limit), not a speed target.
constexpr milliseconds kLimitSlack{2000};
// How much the process's peak resident memory may grow during one call, and
// on top of that what the address sanitizer holds back of the memory freed
// meanwhile (256 MiB unless told otherwise) before it hands it out again.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QE_FREED_MEMORY_HELD_BACK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QE_FREED_MEMORY_HELD_BACK)
constexpr std::size_t kFreedHeldBack = std::size_t{256} << 20;
#else
constexpr std::size_t kFreedHeldBack = 0;
#endif
constexpr std::size_t kMemorySlack = (std::size_t{64} << 20) + kFreedHeldBack;

// A figure of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::size_t StatusBytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The peak resident memory from here on: the peak is set back to what is
// resident now, where the system allows it.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_ = StatusBytes("VmRSS");
  }
  std::size_t Growth() const {
    const std::size_t peak = std::max(StatusBytes("VmHWM"), StatusBytes("VmRSS"));
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  std::size_t start_ = 0;
};

std::string Escaped(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// The path that makes the peer redirect to `location` with `code`.
std::string RedirectPath(std::string_view location, int code = 302) {
  return "/redirect?code=" + std::to_string(code) + "&to=" + Escaped(location);
}

class HostilePeerCall : public testpeer::CallTest {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testpeer::TestPki();
    // Two ports: the API's own and another one a redirect may lead to.
    peer_ = new HostilePeer(pki_->Server(), Options("127.0.0.1", 2, "", false));
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    CallTest::SetUp();
    setenv("SSL_CERT_FILE", pki_->RootFile().c_str(), 1);
  }

  static ClientSettings At(int port, std::string token = {}) {
    return testpeer::Settings("127.0.0.1", std::to_string(port), std::move(token));
  }

  struct Timed {
    CallResult result;
    milliseconds took;
  };
  static Timed RunTimed(const ClientSettings& settings, std::string_view path,
                        const CallLimits& limits) {
    const Client client(testpeer::Engine(), settings);
    const auto start = std::chrono::steady_clock::now();
    CallResult result = std::move(Run(client, {{path, ""}}, limits).front());
    return {std::move(result),
            std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  // Makes the calls of one scrape at once through a client that verifies as
  // `skipVerify` says, each ending the same way: when `text` is empty with the
  // peer's reply, otherwise refused at the handshake, at the connect step,
  // with a text that begins with `text` after the request and holds `detail`,
  // and no request sent.
  void ExpectHandshakes(HostilePeer& peer, bool skipVerify, const std::string& text,
                        const std::string& detail, const std::string& host = "127.0.0.1") {
    constexpr std::size_t kCalls = 13;
    ClientSettings settings = testpeer::Settings(host, std::to_string(peer.Port()));
    settings.TLSSkipVerify = skipVerify;
    const std::vector<CallResult> results =
        Run(settings, std::vector<CallRequest>(kCalls, CallRequest{"/ok", ""}));
    for (const CallResult& result : results) {
      if (text.empty()) {
        EXPECT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(result.body, "ok");
        continue;
      }
      ASSERT_TRUE(result.error) << "the call succeeded: " << result.body;
      EXPECT_EQ(result.error->step, sys::Step::kConnect);
      EXPECT_THAT(result.error->text, StartsWith("Post \"https://" + host + ":" +
                                                 std::to_string(peer.Port()) + "/ok\": " + text));
      EXPECT_THAT(result.error->text, HasSubstr(detail));
    }
    const HostilePeer::Received received = peer.ReceivedAt(peer.Port());
    EXPECT_EQ(received.connections, static_cast<int>(kCalls));
    EXPECT_EQ(received.paths.size(), text.empty() ? kCalls : 0) << "requests sent";
  }

  // The call failed at `step`, with nothing of a reply kept.
  void ExpectFailure(const CallResult& result, sys::Step step) {
    ASSERT_TRUE(result.error) << "the call succeeded: " << result.body;
    EXPECT_EQ(result.error->step, step) << result.error->text;
    EXPECT_TRUE(result.body.empty());
    EXPECT_EQ(result.httpStatus, 0);
  }

  static testpeer::TestPki* pki_;
  static HostilePeer* peer_;
};

testpeer::TestPki* HostilePeerCall::pki_ = nullptr;
HostilePeer* HostilePeerCall::peer_ = nullptr;

// Replies whose framing never ends fail once the bounded buffer is full, and
// replies that trickle in fail at the call's limit: either way the call ends
// in time and holds little memory, however long the peer would go on.
TEST_F(HostilePeerCall, FramingThatNeverEndsFailsInTimeAndInBoundedMemory) {
  struct Case {
    const char* name;
    std::string path;
    milliseconds limit;
    sys::Step step;
    std::string text;  // the whole text, or for a connect failure what follows the request
  };
  const Case cases[] = {
      {"endless header", "/header-endless", milliseconds(10000), kSendStep,
       "reply header too large"},
      {"endless interim replies", "/interim-endless", milliseconds(10000), kSendStep,
       "too many interim replies"},
      {"endless chunk size line", "/chunk-size-endless", milliseconds(10000), kReadStep,
       "reply framing line too long"},
      {"endless chunk extension", "/chunk-ext-endless", milliseconds(10000), kReadStep,
       "reply framing line too long"},
      {"endless trailer of short fields", "/trailer-endless", milliseconds(10000), kReadStep,
       "reply framing line too long"},
      {"endless trailer field", "/trailer-field-endless", milliseconds(10000), kReadStep,
       "reply framing line too long"},
      {"body at one byte per second", "/drip-body", milliseconds(1000), kReadStep,
       "timeout reading the reply body"},
      {"header at one byte per second", "/drip-head", milliseconds(1000), kSendStep,
       "timeout awaiting the reply"},
      {"tiny chunks behind large extensions", "/extension-stream", milliseconds(1000), kReadStep,
       "timeout reading the reply body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeakMemory memory;
    CallLimits limits;
    limits.timeout = c.limit;
    const Timed call = RunTimed(At(peer_->Port()), c.path, limits);
    ExpectFailure(call.result, c.step);
    if (!call.result.error) continue;
    if (c.step == kSendStep) {
      EXPECT_EQ(
          call.result.error->text,
          "Post \"https://127.0.0.1:" + std::to_string(peer_->Port()) + c.path + "\": " + c.text);
    } else {
      EXPECT_EQ(call.result.error->text, c.text);
    }
    EXPECT_LT(call.took, c.limit + kLimitSlack);
    EXPECT_LT(memory.Growth(), kMemorySlack);
  }
}

// Certificates not made for a TLS server, weak keys and certificates that
// name the host only in the subject's common name end the call at the
// handshake. The first row shows the peer itself is sound.
TEST_F(HostilePeerCall, CertificatesNotForATlsServerOrWeakAreRefused) {
  struct Case {
    const char* name;
    const testpeer::PeerCert& cert;
    PeerOptions options;
    std::string text;                // how the failure's text begins; empty: the calls succeed
    std::string detail;              // what it holds further on
    std::string host = "127.0.0.1";  // called by
  };
  const std::string unverified = "tls: failed to verify certificate: ";
  const Case cases[] = {
      {"serverAuth leaf under the root", pki_->Server(), {}, "", ""},
      {"clientAuth-only leaf", pki_->ClientOnly(), {}, unverified, "intended purpose"},
      {"serverAuth leaf under a clientAuth-only intermediate",
       pki_->ServerUnderClientIntermediate(),
       {},
       unverified,
       "intended purpose"},
      {"RSA-1024 leaf", pki_->Rsa1024(), Options("127.0.0.1", 1, "", true), unverified,
       "insecure algorithm"},
      {"CN=localhost without subjectAltName, called as localhost",
       pki_->CommonNameOnly(),
       {},
       unverified + "The certificate is NOT trusted. The certificate has no subjectAltName",
       "with a host name or address. ",
       "localhost"},
      {"CN=localhost, subjectAltName of an address, called as localhost",
       pki_->CommonNameAndAddresses(),
       {},
       unverified,
       "The name in the certificate does not match the expected. ",
       "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostilePeer peer(c.cert, c.options);
    ASSERT_EQ(peer.Unsupported(), "");
    ExpectHandshakes(peer, false, c.text, c.detail, c.host);
  }
}

// Every root SSL_CERT_FILE or SSL_CERT_DIR names is trusted, a private CA
// found in a directory among other files as much as one inside a bundle of
// many; a root named by neither is not.
TEST_F(HostilePeerCall, RootsOfABundleOrADirectoryAreTrusted) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qe-roots-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string systemBundle = "/etc/ssl/certs/ca-certificates.crt";
  std::filesystem::copy_file(pki_->RootFile(), dir / "private-ca.pem",
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(dir / "notes.txt") << "not a certificate\n";
  const std::string bundle = (dir.parent_path() / (dir.filename().string() + "-bundle.pem"));
  {
    std::ofstream out(bundle);
    std::ifstream system(systemBundle);
    std::ifstream root(pki_->RootFile());
    out << system.rdbuf() << root.rdbuf() << "\n";
  }
  struct Case {
    const char* name;
    std::string file;  // SSL_CERT_FILE
    std::string dir;   // SSL_CERT_DIR; empty: unset
    std::string text;  // empty: the calls succeed
  };
  const Case cases[] = {
      {"root in a directory beside the system bundle", systemBundle, dir.string(), ""},
      {"root at the end of a bundle of many", bundle, "", ""},
      {"root in neither", systemBundle, "", "tls: failed to verify certificate: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("SSL_CERT_FILE", c.file.c_str(), 1);
    if (c.dir.empty()) {
      unsetenv("SSL_CERT_DIR");
    } else {
      setenv("SSL_CERT_DIR", c.dir.c_str(), 1);
    }
    HostilePeer peer(pki_->Server());
    ASSERT_EQ(peer.Unsupported(), "");
    ExpectHandshakes(peer, false, c.text, c.text.empty() ? "" : "issuer is unknown");
  }
  unsetenv("SSL_CERT_DIR");
  std::filesystem::remove_all(dir);
  std::filesystem::remove(bundle);
}

struct VersionCase {
  std::string tls;
  bool skipVerify;

  friend void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << "TLS " << c.tls << (c.skipVerify ? ", verification off" : "");
  }
};

class OldProtocolVersion : public HostilePeerCall,
                           public ::testing::WithParamInterface<VersionCase> {};

// Below TLS 1.2 nothing is spoken, whether certificates are verified or not.
TEST_P(OldProtocolVersion, IsRefused) {
  HostilePeer peer(pki_->Server(), Options("127.0.0.1", 1, GetParam().tls, false));
  if (!peer.Unsupported().empty()) GTEST_SKIP() << peer.Unsupported();
  ExpectHandshakes(peer, GetParam().skipVerify, "tls: ", "");
}

INSTANTIATE_TEST_SUITE_P(Versions, OldProtocolVersion,
                         ::testing::Values(VersionCase{"1.0", false}, VersionCase{"1.1", false},
                                           VersionCase{"1.0", true}, VersionCase{"1.1", true}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                           std::string name = "Tls" + info.param.tls;
                           name.erase(name.find('.'), 1);
                           return name + (info.param.skipVerify ? "VerificationOff" : "");
                         });

// Addresses that only look like another place lead nowhere: a name that
// begins with an address is looked up as a name, an escaped NUL does not cut
// a host short, and a port past 65535 does not wrap around to a port that
// exists; nothing reaches the place the text resembles. A Location of the
// scheme alone names no place at all.
TEST_F(HostilePeerCall, AddressesThatResembleAnotherPlaceLeadNowhere) {
  HostilePeer quad(pki_->Server(), Options("127.0.0.5", 1, "", false));
  ASSERT_EQ(quad.Unsupported(), "");
  const std::string origin = "127.0.0.1:" + std::to_string(peer_->Port(0));
  const int other = peer_->Port(1);
  const std::string otherText = std::to_string(other);
  const std::string wrapped = std::to_string(other + 65536);
  auto sendPrefix = [&origin](const std::string& path) {
    return "Post \"https://" + origin + path + "\": ";
  };
  auto redirectFailure = [&](const std::string& location, const std::string& reason) {
    return sendPrefix(RedirectPath(location)) + "failed to follow redirect to \"" + location +
           "\": " + reason;
  };
  struct Case {
    const char* name;
    ClientSettings settings;
    std::string path;
    sys::Step step;
    std::string text;  // exact, or with `prefixOnly` how it begins
    bool prefixOnly;
    HostilePeer* decoy;  // must see no connection at
    int decoyPort;
  };
  const std::string quadPort = std::to_string(quad.Port());
  const Case cases[] = {
      {"host name that begins with a dotted quad", testpeer::Settings("127.0.0.5.q.test", quadPort),
       "/x", kSendStep,
       "Post \"https://127.0.0.5.q.test:" + quadPort + "/x\": lookup 127.0.0.5.q.test: ", true,
       &quad, quad.Port()},
      {"escaped NUL in a redirect's host", At(peer_->Port(0)),
       RedirectPath("https://127.0.0.1%00.evil:" + otherText + "/x"), kSendStep,
       redirectFailure("https://127.0.0.1%00.evil:" + otherText + "/x",
                       "invalid URL escape \"%00\""),
       false, peer_, other},
      {"listening port plus 65536 given as the port", testpeer::Settings("127.0.0.1", wrapped),
       "/x", sys::Step::kRequest,
       "parse \"https://127.0.0.1:" + wrapped + "/x\": invalid port \":" + wrapped +
           "\" after host",
       false, peer_, other},
      {"Location with the scheme alone", At(peer_->Port(0)), RedirectPath("https:x"), kSendStep,
       sendPrefix(RedirectPath("https:x")), true, nullptr, 0},
      {"port 65536 in a Location header", At(peer_->Port(0)),
       RedirectPath("https://127.0.0.1:65536/x"), kSendStep,
       redirectFailure("https://127.0.0.1:65536/x", R"(invalid port ":65536" after host)"), false,
       nullptr, 0},
      {"port 107619 in a Location header", At(peer_->Port(0)),
       RedirectPath("https://127.0.0.1:107619/x"), kSendStep,
       redirectFailure("https://127.0.0.1:107619/x", R"(invalid port ":107619" after host)"), false,
       nullptr, 0},
      {"listening port plus 65536 in a Location header", At(peer_->Port(0)),
       RedirectPath("https://127.0.0.1:" + wrapped + "/x"), kSendStep,
       redirectFailure("https://127.0.0.1:" + wrapped + "/x",
                       "invalid port \":" + wrapped + "\" after host"),
       false, peer_, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int decoyBefore = c.decoy != nullptr ? c.decoy->ReceivedAt(c.decoyPort).connections : 0;
    CallLimits limits;
    limits.timeout = milliseconds(3000);
    const Timed call = RunTimed(c.settings, c.path, limits);
    ExpectFailure(call.result, c.step);
    if (!call.result.error) continue;
    if (c.prefixOnly) {
      EXPECT_THAT(call.result.error->text, StartsWith(c.text));
    } else {
      EXPECT_EQ(call.result.error->text, c.text);
    }
    EXPECT_LT(call.took, limits.timeout + kLimitSlack);
    if (c.decoy != nullptr) {
      EXPECT_EQ(c.decoy->ReceivedAt(c.decoyPort).connections, decoyBefore)
          << "the call reached the decoy";
    }
  }
}

// A redirect is followed as its code says: 301, 302 and 303 ask again with a
// bodiless GET, 307 and 308 repeat the POST with its body. The Location is
// resolved as URLs are: against the current path, its dot segments removed,
// characters a request target may not hold percent-encoded. The token goes
// along only while the call stays at the API's own host and port.
TEST_F(HostilePeerCall, RedirectsAreFollowedAsTheirCodeAndLocationSay) {
  const int own = peer_->Port(0);
  const int other = peer_->Port(1);
  auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port) + "/landed"; };
  const std::string body = R"({"type":1})";
  struct Case {
    const char* name;
    int code;
    std::string location;
    int landsAt;
    std::string landedPath;
    std::string method;
    std::string body;           // as the final request carries it; "-": none
    std::string authorization;  // as the final request carries it; "-": none
  };
  const Case cases[] = {
      {"301 to the same host and port", 301, url(own), own, "/landed", "GET", "-", "Bearer tok"},
      {"302 to the same host and port", 302, url(own), own, "/landed", "GET", "-", "Bearer tok"},
      {"303 to the same host and port", 303, url(own), own, "/landed", "GET", "-", "Bearer tok"},
      {"307 to the same host and port", 307, url(own), own, "/landed", "POST", body, "Bearer tok"},
      {"308 to the same host and port", 308, url(own), own, "/landed", "POST", body, "Bearer tok"},
      {"307 to another port", 307, url(other), other, "/landed", "POST", body, "-"},
      {"302 to another port", 302, url(other), other, "/landed", "GET", "-", "-"},
      {"another port without a scheme", 302, "//127.0.0.1:" + std::to_string(other) + "/landed",
       other, "/landed", "GET", "-", "-"},
      {"another host name at the same port", 302,
       "https://localhost:" + std::to_string(own) + "/landed", own, "/landed", "GET", "-", "-"},
      {"a path relative to the current one", 302, "landed", own, "/landed", "GET", "-",
       "Bearer tok"},
      {"a space in the path", 302, "/a b/landed", own, "/a%20b/landed", "GET", "-", "Bearer tok"},
      {"dot segments above the root", 302, "/../../landed", own, "/landed", "GET", "-",
       "Bearer tok"},
      {"encoded dot segments", 302, "/x/%2e%2E/landed", own, "/landed", "GET", "-", "Bearer tok"},
      {"dot segments in an absolute URL", 302, url(other) + "/./../again", other, "/again", "GET",
       "-", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t ownBefore = peer_->ReceivedAt(own).paths.size();
    const std::size_t otherBefore = peer_->ReceivedAt(other).paths.size();
    const std::string path = RedirectPath(c.location, c.code);
    const Client client(testpeer::Engine(), At(own, "tok"));
    CallResult result = std::move(Run(client, {{path, body}}).front());
    ASSERT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(result.body, "ok");
    EXPECT_EQ(result.httpStatus, 200);  // the status of the reply finally received

    const HostilePeer::Received atOwn = peer_->ReceivedAt(own);
    const HostilePeer::Received atOther = peer_->ReceivedAt(other);
    // The first request always carries the token.
    ASSERT_GT(atOwn.paths.size(), ownBefore);
    EXPECT_EQ(atOwn.paths[ownBefore], path);
    EXPECT_EQ(atOwn.methods[ownBefore], "POST");
    EXPECT_EQ(atOwn.authorizations[ownBefore], "Bearer tok");
    const HostilePeer::Received& landed = c.landsAt == own ? atOwn : atOther;
    const std::size_t next = c.landsAt == own ? ownBefore + 1 : otherBefore;
    ASSERT_EQ(landed.paths.size(), next + 1);
    EXPECT_EQ(landed.paths[next], c.landedPath);
    EXPECT_EQ(landed.methods[next], c.method);
    EXPECT_EQ(landed.bodies[next], c.body);
    EXPECT_EQ(landed.authorizations[next], c.authorization);
    // Nothing else at the other port ever carried it.
    for (std::size_t i = otherBefore; i < atOther.paths.size(); ++i) {
      EXPECT_EQ(atOther.authorizations[i], "-") << atOther.paths[i];
    }
  }
}

// Replies that lead nowhere fail the call at the connect step: a redirect
// that never ends, one to a port that refuses, and a protocol switch that was
// never asked for.
TEST_F(HostilePeerCall, RepliesThatLeadNowhereFailTheCall) {
  const std::string refusing = std::to_string(testpeer::RefusingPort());
  struct Case {
    std::string path;
    std::string text;  // what follows the request, or with `prefixOnly` how it begins
    bool prefixOnly;
  };
  const Case cases[] = {
      {"/loop", "stopped after 10 redirects", false},
      {RedirectPath("https://127.0.0.1:" + refusing + "/x"),
       "dial tcp 127.0.0.1:" + refusing + ": ", true},
      {"/switch", "switching protocols (101) was not asked for", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Timed call = RunTimed(At(peer_->Port()), c.path, {});
    ExpectFailure(call.result, kSendStep);
    if (!call.result.error) continue;
    const std::string expected =
        "Post \"https://127.0.0.1:" + std::to_string(peer_->Port()) + c.path + "\": " + c.text;
    if (c.prefixOnly) {
      EXPECT_THAT(call.result.error->text, StartsWith(expected));
    } else {
      EXPECT_EQ(call.result.error->text, expected);
    }
  }
}

// A body of no bytes is a body like any other, whatever frames it: a length
// of 0, a status that has none, an empty chunked body, or the connection's
// end with a closing alert. The reply is handed on with its status.
TEST_F(HostilePeerCall, EmptyBodiesAreRepliesLikeAnyOther) {
  struct Case {
    std::string framing;
    int status;
  };
  const Case cases[] = {{"length", 200}, {"length", 401},  {"length", 204}, {"status", 204},
                        {"status", 304}, {"chunked", 200}, {"close", 200}};
  for (const auto& c : cases) {
    const std::string path = "/empty?framing=" + c.framing + "&status=" + std::to_string(c.status);
    SCOPED_TRACE(path);
    const Timed call = RunTimed(At(peer_->Port()), path, {});
    ASSERT_FALSE(call.result.error) << call.result.error->text;
    EXPECT_EQ(call.result.body, "");
    EXPECT_EQ(call.result.httpStatus, c.status);
  }
}

// A body without a length ends with its connection: whole when the peer
// said so with a closing alert, cut short when the connection merely ended.
TEST_F(HostilePeerCall, BodyWithoutALengthIsWholeOnlyWithAClosingAlert) {
  for (const std::string version : {"1.0", "1.1"}) {
    for (const bool alert : {true, false}) {
      const std::string path = "/unframed?version=" + version + "&end=" + (alert ? "alert" : "cut");
      SCOPED_TRACE(path);
      const Timed call = RunTimed(At(peer_->Port()), path, {});
      if (alert) {
        ASSERT_FALSE(call.result.error) << call.result.error->text;
        EXPECT_EQ(call.result.body, "unframed");
      } else {
        ExpectFailure(call.result, kReadStep);
        if (call.result.error) {
          EXPECT_EQ(call.result.error->text, "unexpected EOF");
        }
      }
    }
  }
}

// A name's addresses share the call's time: one that never answers a
// connection attempt leaves time for the next, which takes the call.
TEST_F(HostilePeerCall, AnAddressThatNeverAnswersLeavesTimeForTheNext) {
  PeerOptions options;
  options.silent = "127.0.0.2";
  HostilePeer twin(pki_->Server(), options);
  ASSERT_EQ(twin.Unsupported(), "");
  const std::string port = std::to_string(twin.Port());
  const auto silent = boost::asio::ip::make_address("127.0.0.2");
  const auto working = boost::asio::ip::make_address("127.0.0.1");
  struct Case {
    const char* name;
    Resolver::Addresses addresses;
    std::string text;  // what follows the request; empty: the call succeeds
  };
  const Case cases[] = {
      {"silent, then working", {silent, working}, ""},
      {"silent alone", {silent}, "dial tcp 127.0.0.2:" + port + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallEngine engine(CallEngine::Options{.ioThreads = 1});
    engine.answerLookups = [&c](const std::string&, const Resolver::Done& done) {
      done(std::nullopt, c.addresses);
    };
    const Client client(engine, testpeer::Settings("127.0.0.5.q.test", port));
    const std::size_t before = twin.ReceivedAt(twin.Port()).paths.size();
    CallLimits limits;
    limits.timeout = milliseconds(4000);
    const CallResult result = std::move(Run(client, {{"/ok", ""}}, limits).front());
    if (c.text.empty()) {
      ASSERT_FALSE(result.error) << result.error->text;
      EXPECT_EQ(result.body, "ok");
      EXPECT_EQ(twin.ReceivedAt(twin.Port()).paths.size(), before + 1);
    } else {
      ExpectFailure(result, kSendStep);
      if (result.error) {
        EXPECT_EQ(result.error->text,
                  "Post \"https://127.0.0.5.q.test:" + port + "/ok\": " + c.text);
      }
    }
  }
}

// A step that runs out of memory fails its call at once, saying what it was
// doing, whether the exchange's own step ran out or the reply's reader did
// (a header field of its own size); the next call goes through.
TEST_F(HostilePeerCall, RunningOutOfMemoryFailsTheCallAtOnce) {
  struct Case {
    const char* name;
    std::string path;
    std::size_t least;
    std::size_t most;
  };
  const Case cases[] = {
      {"the read buffer", "/ok", kBodyPieceBytes, kBodyPieceBytes},
      {"a header field as the reply is read", "/big-field", 5000, 5100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallLimits limits;
    limits.timeout = milliseconds(10000);
    Timed call;
    const std::size_t before = testpeer::FailingAllocations::Failed();
    {
      const testpeer::FailingAllocations failing(c.least, c.most);
      call = RunTimed(At(peer_->Port()), c.path, limits);
    }
    EXPECT_GT(testpeer::FailingAllocations::Failed(), before);
    ExpectFailure(call.result, kSendStep);
    if (call.result.error) {
      EXPECT_EQ(call.result.error->text,
                "Post \"https://127.0.0.1:" + std::to_string(peer_->Port()) + c.path +
                    "\": out of memory reading the reply header");
    }
    // Before its limit: a step lost to the failure would end only there.
    EXPECT_LT(call.took, limits.timeout);
    const Timed after = RunTimed(At(peer_->Port()), c.path, limits);
    ASSERT_FALSE(after.result.error) << after.result.error->text;
    EXPECT_EQ(after.result.body, "ok");
  }
}

}  // namespace
}  // namespace common
