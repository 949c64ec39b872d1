#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "collector/exporter.hpp"
#include "common/call_engine.hpp"
#include "common/client.hpp"
#include "config/config.hpp"
#include "sys/error.hpp"
#include "sys/thread_pool.hpp"

namespace app {

// The clusters a probe may name, from the cluster file. The file is read
// again when it has changed, looked at no more than once a second and at
// once on Reload; a version that cannot be used is logged once and the last
// good one stays. Safe for concurrent use.
class ProbeClusters {
 public:
  // Everything the probes of one cluster use; a probe keeps it alive while
  // it runs, whatever the file says meanwhile. Clusters share nothing but
  // the engine and the threads.
  struct Cluster {
    config::Config config;
    std::unique_ptr<common::Client> client;
    std::shared_ptr<collector::Exporter> exporter;
  };

  struct Setup {
    common::CallEngine& engine;
    sys::ThreadPool& decoders;
    collector::ExporterOptions options;
    // The process-wide roots, for clusters without a ca_file of their own.
    std::shared_ptr<const common::TlsTrust> roots;
  };

  // Reads the file now; a file that cannot be used is an error.
  static sys::Result<std::unique_ptr<ProbeClusters>> Open(std::string path, Setup setup);

  // The cluster of that name, or null.
  std::shared_ptr<const Cluster> Find(std::string_view name);

  // Reads the file again now, if it has changed.
  void Reload();

 private:
  using Clusters = std::map<std::string, std::shared_ptr<const Cluster>, std::less<>>;
  // What tells one version of the file from another without reading it.
  struct Version {
    std::int64_t modified = 0;
    std::int64_t size = -1;
    std::uint64_t inode = 0;
    bool operator==(const Version&) const = default;
  };

  ProbeClusters(std::string path, Setup setup);
  sys::Result<Clusters> Load() const;
  std::optional<Version> Stat() const;
  // Under mutex_.
  void ReloadIfChanged();

  const std::string path_;
  const Setup setup_;
  std::mutex mutex_;
  Clusters clusters_;
  std::optional<Version> version_;  // of the version last read, good or not
  std::chrono::steady_clock::time_point lastLook_{};
};

}  // namespace app
