#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cluster_file.hpp"
#include "app/file_access.hpp"
#include "collector/exporter.hpp"
#include "common/call_engine.hpp"
#include "common/client.hpp"
#include "config/config.hpp"
#include "sys/error.hpp"
#include "sys/thread_pool.hpp"

namespace app {

// The clusters a probe may name, from the cluster file with the token and CA
// files it names. Probes take the clusters in use as one immutable value and
// never wait for file work: the files are looked at and read by Look and
// Reload, which another thread calls, and a new value replaces the old one
// at once. Safe for concurrent use.
class ClusterRegistry {
 public:
  // Everything the probes of one cluster use; a probe keeps it alive while
  // it runs, whatever the files say meanwhile. Clusters share nothing but
  // the engine, the threads and the roots of one CA file.
  struct Cluster {
    ClusterEntry entry;
    std::string token;
    // Roots of the entry's ca_file and the stamp of the file they came
    // from; null: the process-wide roots.
    std::shared_ptr<const common::TlsTrust> roots;
    std::optional<FileStamp> caStamp;
    config::Config config;
    std::unique_ptr<common::Client> client;
    std::shared_ptr<collector::Exporter> exporter;
  };
  using Clusters = std::map<std::string, std::shared_ptr<const Cluster>, std::less<>>;

  struct Setup {
    common::CallEngine& engine;
    sys::ThreadPool& decoders;
    collector::ExporterOptions options;
    // The process-wide roots, for clusters without a ca_file of their own.
    std::shared_ptr<const common::TlsTrust> roots;
    // The way to the files; null: the file system itself.
    std::shared_ptr<FileAccess> files;
  };

  // Reads the files now; files that cannot be used are an error.
  static sys::Result<std::unique_ptr<ClusterRegistry>> Open(std::string path, Setup setup);

  // The clusters in use.
  std::shared_ptr<const Clusters> Current() const { return current_.load(); }
  // The cluster of that name, or null.
  std::shared_ptr<const Cluster> Find(std::string_view name) const;

  // One look at the stamps of the files in use (meant for once a second). A
  // change is read at the second look in a row that finds the same stamps,
  // so a file caught while it is written is not used. Files that changed
  // while they were read are not used either; later looks see them again.
  void Look();

  // Reads the files now, changed or not (for SIGHUP). Whether a new version
  // is in use afterwards.
  bool Reload();

  const std::string& Path() const noexcept { return path_; }

 private:
  struct Watched {
    std::string path;
    std::optional<FileStamp> stamp;  // as the last read found it
  };
  using Stamps = std::vector<std::optional<FileStamp>>;
  struct Attempt {
    sys::Result<std::shared_ptr<const Clusters>> clusters = sys::Error{};
    std::vector<Watched> watched;
    bool settled = true;  // no file changed while it was read
  };
  class Reading;

  ClusterRegistry(std::string path, Setup setup);
  // Under readMutex_.
  Attempt Read(const Clusters* previous);
  bool Use(Attempt attempt);
  Stamps StampsNow();

  const std::string path_;
  const Setup setup_;
  std::atomic<std::shared_ptr<const Clusters>> current_;
  // One reader of the files at a time; probes never take it.
  std::mutex readMutex_;
  std::vector<Watched> watched_;     // of the version last read, good or not
  std::optional<Stamps> candidate_;  // stamps of a change seen by the last look
};

}  // namespace app
