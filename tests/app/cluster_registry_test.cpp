// The cluster registry over real files in a scratch directory, its looks
// driven by the test and its reads seen (and held up) through the file seam.
#include "app/cluster_registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "test_certificates.hpp"

namespace {

namespace fs = std::filesystem;

// The file system as it is, with a hook inside each read and counters.
class SeenFiles : public app::FileAccess {
 public:
  // The count goes up before the hook runs, so a read held up in the hook already shows in
  // `reads`. The hook runs before the real read, so what it writes to disk is what this call
  // returns.
  sys::Result<std::string> Read(const std::string& path, std::size_t limit) override {
    ++reads;
    if (duringRead) duringRead(path);
    return FileAccess::Read(path, limit);
  }
  sys::Result<std::shared_ptr<const common::TlsTrust>> LoadRoots(const std::string& path) override {
    ++rootLoads;
    return FileAccess::LoadRoots(path);
  }

  // A plain function object without a lock: a test sets it while no look is running, and the
  // looking thread is started after that.
  std::function<void(const std::string&)> duringRead;
  // Atomic because a look may run on a thread of its own while the test holds the same object.
  std::atomic<int> reads{0};
  std::atomic<int> rootLoads{0};
};

// The process id and the test's name make up the directory name, so tests running side by side do
// not touch each other's files. Tests change files with Put, call Look or Reload themselves, and
// judge the outcome through Find and the counters of files_.
class ClusterRegistryTest : public testing::Test {
 protected:
  ClusterRegistryTest()
      : dir_(fs::temp_directory_path() /
             ("qe-registry-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::create_directories(dir_);
    Put("ca.pem", authority_.CertPem());
    // Loaded directly and not through files_, so rootLoads stays 0 until a registry loads a CA
    // file. The get throws if the certificate could not be loaded, which ends the test early.
    roots_ = std::get<std::shared_ptr<const common::TlsTrust>>(
        common::TlsTrust::LoadFile(Path("ca.pem")));
  }
  // The registry is a local of the test body, so it is already gone when its directory is removed.
  ~ClusterRegistryTest() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // A new version under the name in one step, as an editor or a deploy would.
  void Put(const std::string& name, const std::string& text) {
    fs::create_directories(fs::path(Path(name)).parent_path());
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // ".new" file before the rename puts it under the real name.
    std::ofstream(Path(name + ".new"), std::ios::binary) << text;
    fs::rename(Path(name + ".new"), Path(name));
  }

  // One list entry of the cluster file: Cluster("one", "1001") gives the name, host and port lines
  // for port 1001. Text in `more` has to bring the same four-space indent and its own newline, or
  // the YAML no longer belongs to this entry.
  static std::string Cluster(const std::string& name, const std::string& port,
                             const std::string& more = "") {
    return "  - name: " + name + "\n    host: 127.0.0.1\n    port: " + port + "\n" + more;
  }

  // For tests that expect a refusal: the error comes back as a value. The registry is given the
  // fixture's files_, so its reads show up in the counters and can be held up by the hook.
  sys::Result<std::unique_ptr<app::ClusterRegistry>> TryOpen(const std::string& name) {
    return app::ClusterRegistry::Open(Path(name), {engine_, decoders_, {}, roots_, files_});
  }
  std::unique_ptr<app::ClusterRegistry> Open(const std::string& name = "clusters.yml") {
    auto opened = TryOpen(name);
    // ADD_FAILURE records the text but does not stop the test; the get below then throws on the
    // error and ends it. Without this line the reason for the refusal would be lost.
    if (auto* error = std::get_if<sys::Error>(&opened)) ADD_FAILURE() << error->text;
    return std::move(std::get<std::unique_ptr<app::ClusterRegistry>>(opened));
  }

  // The port of the cluster in use, or "none".
  static std::string PortOf(const app::ClusterRegistry& registry, const std::string& name) {
    // The result is kept in a local, so the test for presence and the port come from the same
    // cluster even if another thread changes the registry in between.
    const auto cluster = registry.Find(name);
    return cluster ? cluster->entry.port : "none";
  }

  fs::path dir_;
  testcert::Authority authority_{"registry test CA"};
  std::shared_ptr<const common::TlsTrust> roots_;
  std::shared_ptr<SeenFiles> files_ = std::make_shared<SeenFiles>();
  common::CallEngine engine_;
  sys::ThreadPool decoders_{{.threads = 1}};
};

TEST_F(ClusterRegistryTest, AChangeIsUsedAtTheSecondLookThatFindsIt) {
  Put("clusters.yml", "clusters:\n" + Cluster("one", "1001"));
  const auto registry = Open();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "1001");
  Put("clusters.yml", "clusters:\n" + Cluster("one", "1002") + Cluster("two", "2001"));
  // The first look after the change only notes it: the old port stays and the new cluster is still
  // unknown.
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "1001");
  EXPECT_EQ(PortOf(*registry, "two"), "none");
  // The second look finds the same version again, which counts as settled, and both entries take
  // effect together.
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "1002");
  EXPECT_EQ(PortOf(*registry, "two"), "2001");
  // Taken after the change is in use. Two looks follow because that is how many it takes for a
  // changed file to be read.
  const int reads = files_->reads;
  registry->Look();
  registry->Look();
  EXPECT_EQ(files_->reads, reads) << "an unchanged file is not read again";
}

// The file rewritten in place in two writes: in between it names port 6001.
TEST_F(ClusterRegistryTest, AFileWrittenInTwoStepsIsNeverUsedHalfWay) {
  Put("clusters.yml", "clusters:\n" + Cluster("one", "1"));
  const auto registry = Open();
  // Opened with trunc on the same file, unlike Put, so the registry can meet the unfinished
  // content.
  std::ofstream file(Path("clusters.yml"), std::ios::binary | std::ios::trunc);
  // The entry ends in "6001" and a newline; dropping the last character leaves a file that is
  // valid YAML and names a valid port. Parsing alone therefore cannot tell that the write is
  // unfinished.
  file << "clusters:\n" << Cluster("one", "6001").substr(0, Cluster("one", "6001").size() - 1);
  // Without the flush the text could stay in the stream's buffer and the look would find an empty
  // file.
  file.flush();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "1");
  // Completes the number: "6001" followed by "7" is 60017. The next look finds yet another
  // version, so the wait for a second look starts over, and only the third look uses the file.
  file << "7\n";
  file.flush();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "1");
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "60017");
}

TEST_F(ClusterRegistryTest, AFileThatChangesWhileItIsReadIsNotUsed) {
  Put("clusters.yml", "clusters:\n" + Cluster("one", "1"));
  const auto registry = Open();
  Put("clusters.yml", "clusters:\n" + Cluster("one", "2"));
  // Notes version 2, so that the next look is the one that reads.
  registry->Look();
  // Runs inside the read of version 2 and puts version 3 in its place. The bytes then read are not
  // those of the version that was noted, so the look must drop them.
  files_->duringRead = [this](const std::string&) {
    files_->duringRead = nullptr;
    Put("clusters.yml", "clusters:\n" + Cluster("one", "3"));
  };
  registry->Look();
  // Neither 2 nor 3: the look that met the change leaves the opening state in use.
  EXPECT_EQ(PortOf(*registry, "one"), "1");
  registry->Look();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "3");
}

TEST_F(ClusterRegistryTest, AProbeDuringASlowReadIsAnsweredWithoutWaiting) {
  Put("clusters.yml", "clusters:\n" + Cluster("one", "1"));
  const auto registry = Open();
  Put("clusters.yml", "clusters:\n" + Cluster("one", "2"));
  // This look only notes the change; the one on the other thread does the reading.
  registry->Look();
  std::promise<void> reading;
  std::promise<void> finish;
  // Good for a single read: a second one would throw, because a promise can be set only once.
  files_->duringRead = [&](const std::string&) {
    reading.set_value();
    finish.get_future().wait();
  };
  std::thread looker([&] { registry->Look(); });
  // Bounded only so that a registry that never reads fails instead of hanging.
  const bool held =
      reading.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The read is held up right now; the probe gets the clusters in use.
  EXPECT_EQ(PortOf(*registry, "one"), "1");
  // Released and joined before the fatal assertion below. That assertion returns from the test,
  // and destroying a thread that is still joinable ends the whole process.
  finish.set_value();
  looker.join();
  ASSERT_TRUE(held) << "the second look did not read the file";
  EXPECT_EQ(PortOf(*registry, "one"), "2");
}

// The token and CA names are relative and are found next to the cluster file, not in the working
// directory of the test.
TEST_F(ClusterRegistryTest, TokenAndCaFilesTakeEffectAndUnchangedClustersKeepTheirClient) {
  Put("one.token", "token-one\n");
  Put("two.token", "token-two\n");
  Put("clusters.yml", "clusters:\n" +
                          Cluster("one", "1",
                                  "    bearer_token_file: one.token\n"
                                  "    ca_file: ca.pem\n") +
                          Cluster("two", "2",
                                  "    bearer_token_file: two.token\n"
                                  "    ca_file: ca.pem\n"));
  const auto registry = Open();
  const auto one = registry->Find("one");
  const auto two = registry->Find("two");
  EXPECT_EQ(one->client->BearerToken, "token-one");
  EXPECT_EQ(one->roots, two->roots) << "one CA file, loaded once";
  // Two clusters name ca.pem, yet it is loaded once. The fixture's own load of the same file does
  // not pass through files_ and is not counted.
  EXPECT_EQ(files_->rootLoads, 1);

  // A rotated token; the cluster file stays as it was.
  Put("two.token", "token-rotated\n");
  registry->Look();
  registry->Look();
  EXPECT_EQ(registry->Find("two")->client->BearerToken, "token-rotated");
  // The very same cluster as at the start, not an equal copy: a change to one cluster must not
  // replace the client of another.
  EXPECT_EQ(registry->Find("one"), one);
  EXPECT_EQ(registry->Find("two")->roots, one->roots);

  // Another port for two alone.
  Put("clusters.yml", "clusters:\n" +
                          Cluster("one", "1",
                                  "    bearer_token_file: one.token\n"
                                  "    ca_file: ca.pem\n") +
                          Cluster("two", "3",
                                  "    bearer_token_file: two.token\n"
                                  "    ca_file: ca.pem\n"));
  registry->Look();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "two"), "3");
  EXPECT_EQ(registry->Find("one"), one);
  // Neither the new token nor the new port touched ca.pem, so the roots from the opening are still
  // the ones in use.
  EXPECT_EQ(files_->rootLoads, 1);

  // A renewed CA: both clusters verify against its roots from now on.
  const testcert::Authority renewed("renewed CA");
  Put("ca.pem", renewed.CertPem());
  registry->Look();
  registry->Look();
  // One more load serves both clusters. Cluster one is replaced this time, although its entry and
  // token are unchanged, because its roots are part of it.
  EXPECT_EQ(files_->rootLoads, 2);
  EXPECT_NE(registry->Find("one"), one);
  EXPECT_NE(registry->Find("one")->roots, one->roots);
  EXPECT_EQ(registry->Find("one")->roots, registry->Find("two")->roots);
}

// A mounted ConfigMap or Secret: files that are links through "..data" to a
// dated directory; an update makes a new dated directory, replaces "..data"
// in one step and removes the old directory.
TEST_F(ClusterRegistryTest, KubernetesDataLinkSwapsAreNoticed) {
  // For ("secret", "v2", "token", ...) this writes secret/..v2/token, turns ..data from ..v1 to
  // ..v2 by a rename and then removes ..v1.
  auto mount = [this](const std::string& folder, const std::string& version,
                      const std::string& file, const std::string& text) {
    const fs::path dated = dir_ / folder / (".." + version);
    fs::create_directories(dated);
    std::ofstream(dated / file) << text;
    // Checks the link itself, not what it points to. It is made at the first mount and stays as it
    // is through later ones.
    if (!fs::is_symlink(dir_ / folder / file)) {
      fs::create_symlink(fs::path("..data") / file, dir_ / folder / file);
    }
    fs::create_symlink(dated.filename(), dir_ / folder / "..data_tmp");
    // Renaming over a link replaces the link, not the directory behind it, so ..data leads to a
    // complete directory before and after.
    fs::rename(dir_ / folder / "..data_tmp", dir_ / folder / "..data");
    for (const auto& entry : fs::directory_iterator(dir_ / folder)) {
      const std::string name = entry.path().filename().string();
      // After the second mount of secret this spares token, ..data and ..v2 and removes just ..v1.
      if (name.starts_with("..") && name != "..data" && entry.path() != dated) {
        fs::remove_all(entry.path());
      }
    }
  };
  // The token's path is absolute because the cluster file lies in config and the token in secret.
  const std::string clusters =
      "clusters:\n" + Cluster("one", "1", "    bearer_token_file: " + Path("secret/token") + "\n");
  mount("secret", "v1", "token", "token-one\n");
  mount("config", "v1", "clusters.yml", clusters);
  const auto registry = Open("config/clusters.yml");
  EXPECT_EQ(registry->Find("one")->client->BearerToken, "token-one");

  // The link secret/token keeps its own text; just ..data leads elsewhere. The change is visible
  // only by following the links to the file at their end.
  mount("secret", "v2", "token", "token-two\n");
  registry->Look();
  registry->Look();
  EXPECT_EQ(registry->Find("one")->client->BearerToken, "token-two");

  mount("config", "v2", "clusters.yml", clusters + Cluster("two", "2"));
  registry->Look();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "two"), "2");
  EXPECT_EQ(registry->Find("one")->client->BearerToken, "token-two");
}

TEST_F(ClusterRegistryTest, ARefusedVersionKeepsTheClustersUntilItsFilesChange) {
  Put("clusters.yml", "clusters:\n" + Cluster("one", "1"));
  const auto registry = Open();
  // The new version names a token file that does not exist yet, so it cannot be used as a whole,
  // and the new port is held back with it.
  Put("clusters.yml", "clusters:\n" + Cluster("one", "2", "    bearer_token_file: later.token\n"));
  registry->Look();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "1");
  // Read once: the same refused version is not read (nor logged) again.
  const int reads = files_->reads;
  registry->Look();
  registry->Look();
  EXPECT_EQ(files_->reads, reads);
  // The missing token file appears.
  Put("later.token", "t\n");
  // The cluster file has not changed since it was refused. The registry has to keep an eye on the
  // missing token file as well to notice that the version can now be used.
  registry->Look();
  registry->Look();
  EXPECT_EQ(PortOf(*registry, "one"), "2");
}

TEST_F(ClusterRegistryTest, ReloadReadsAtOnce) {
  Put("clusters.yml", "clusters:\n" + Cluster("one", "1"));
  const auto registry = Open();
  Put("clusters.yml", "clusters:\n" + Cluster("one", "2"));
  // A single call does what otherwise takes two looks, and its result tells whether the new
  // version is in use.
  EXPECT_TRUE(registry->Reload());
  EXPECT_EQ(PortOf(*registry, "one"), "2");
  // The open bracket makes this invalid YAML. Reload reports the failure and leaves port 2 from
  // the successful reload in use.
  Put("clusters.yml", "clusters:\n  - name: [unclosed\n");
  EXPECT_FALSE(registry->Reload());
  EXPECT_EQ(PortOf(*registry, "one"), "2");
}

TEST_F(ClusterRegistryTest, FilesThatCannotBeUsedEndTheOpening) {
  const std::string file = Path("clusters.yml");
  Put("empty.pem", "");
  struct Case {
    std::string text;  // of the cluster file; empty: no file
    std::string error;
  } const cases[] = {
      {"", "open " + file + ": no such file or directory"},
      {"clusters:\n" + std::string(app::kMaxClusterFileBytes, '#'),
       "cluster file " + file + ": larger than 4194304 bytes"},
      {"clusters:\n" + Cluster("one", "1", "    bearer_token_file: none.token\n"),
       "cluster file " + file + ": clusters[0].bearer_token_file: -bearer-token-file: open " +
           Path("none.token") + ": no such file or directory"},
      {"clusters:\n" + Cluster("one", "1", "    ca_file: empty.pem\n"),
       "cluster file " + file + ": "},
      {"clusters:\n" + Cluster("one", "99999"),
       "cluster file " + file +
           ": clusters[0].port: \"99999\" is not a port number from 1 to "
           "65535"},
  };
  for (const Case& c : cases) {
    // Takes away the previous case's file, so the first case, whose text is empty, really finds
    // none.
    fs::remove(file);
    if (!c.text.empty()) Put("clusters.yml", c.text);
    const auto opened = TryOpen("clusters.yml");
    // Fatal, because the get on the next line would throw if the opening had succeeded.
    ASSERT_TRUE(std::holds_alternative<sys::Error>(opened)) << c.error;
    // Only the start is compared, since the case with the empty CA file gives no more than the
    // prefix naming the cluster file.
    EXPECT_TRUE(std::get<sys::Error>(opened).text.starts_with(c.error))
        << std::get<sys::Error>(opened).text;
  }
}

}  // namespace
