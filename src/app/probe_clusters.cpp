/*
 * Turns the cluster file into a map from name to a ready client and exporter, and keeps that map
 * current. Opening records the file's version and loads it; later lookups and explicit reloads
 * compare a fresh version with the recorded one and load again only when they differ. A load
 * builds a complete new map, which replaces the old one only if every entry succeeded. One mutex
 * covers the map, the version and the time of the last look.
 */
#include "app/probe_clusters.hpp"

#include <sys/stat.h>

#include <utility>

#include "app/cluster_file.hpp"
#include "logger/logger.hpp"

namespace app {
namespace {

constexpr auto kLookInterval = std::chrono::seconds(1);

}  // namespace

ProbeClusters::ProbeClusters(std::string path, Setup setup)
    : path_(std::move(path)), setup_(std::move(setup)) {}

sys::Result<std::unique_ptr<ProbeClusters>> ProbeClusters::Open(std::string path, Setup setup) {
  std::unique_ptr<ProbeClusters> clusters(new ProbeClusters(std::move(path), std::move(setup)));
  // Taken before the load: if the file changes while it is being read, the next look sees a
  // different version and reads it again.
  clusters->version_ = clusters->Stat();
  auto loaded = clusters->Load();
  if (auto* error = std::get_if<sys::Error>(&loaded)) return std::move(*error);
  clusters->clusters_ = std::move(std::get<Clusters>(loaded));
  clusters->lastLook_ = std::chrono::steady_clock::now();
  return clusters;
}

std::optional<ProbeClusters::Version> ProbeClusters::Stat() const {
  struct stat info {};
  // A file that cannot be examined has no version. That differs from every real version but equals
  // itself, so a file that stays missing leads to one failed load, not one per look.
  if (::stat(path_.c_str(), &info) != 0) return std::nullopt;
  return Version{
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
      static_cast<std::int64_t>(info.st_size), static_cast<std::uint64_t>(info.st_ino)};
}

sys::Result<ProbeClusters::Clusters> ProbeClusters::Load() const {
  auto read = ReadClusterFile(path_);
  if (auto* error = std::get_if<sys::Error>(&read)) return std::move(*error);
  Clusters clusters;
  const auto& entries = std::get<std::vector<ClusterEntry>>(read);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ClusterEntry& entry = entries[i];
    common::ClientSettings settings{entry.host, entry.port, entry.bearerToken, entry.tlsSkipVerify,
                                    setup_.roots};
    // With verification skipped, ca_file is not even opened, so a bad path there does not fail the
    // load.
    if (!entry.caFile.empty() && !entry.tlsSkipVerify) {
      auto loaded = common::TlsTrust::LoadFile(entry.caFile);
      if (auto* error = std::get_if<sys::Error>(&loaded)) {
        return sys::Error{"cluster file " + path_ + ": " + error->text};
      }
      settings.roots = std::move(std::get<std::shared_ptr<const common::TlsTrust>>(loaded));
      if (settings.roots->RootCount() == 0) {
        return sys::Error{"cluster file " + path_ + ": clusters[" + std::to_string(i) +
                          "].ca_file: " + settings.roots->RootsProblem()};
      }
    }
    auto cluster = std::make_shared<Cluster>();
    cluster->config = config::Config{entry.host, entry.port};
    // The exporter is built on references to the config and client inside the heap-allocated
    // Cluster, so both must be in place first and must not move afterwards.
    cluster->client = std::make_unique<common::Client>(setup_.engine, settings);
    collector::ExporterOptions options = setup_.options;
    options.logTarget = entry.name;
    cluster->exporter = collector::New(cluster->config, *cluster->client, setup_.decoders, options);
    // emplace keeps the first entry if a name occurs twice.
    clusters.emplace(entry.name, std::move(cluster));
  }
  return clusters;
}

void ProbeClusters::ReloadIfChanged() {
  lastLook_ = std::chrono::steady_clock::now();
  const std::optional<Version> now = Stat();
  if (now == version_) return;
  version_ = now;
  auto loaded = Load();
  if (auto* error = std::get_if<sys::Error>(&loaded)) {
    // Once per version of the file: the next look finds the same version.
    logger::Std().LogPrint(logger::Level::kError, error->text,
                           "; the clusters read before stay in use");
    return;
  }
  // Every cluster is rebuilt, also those whose entry did not change. Probes still running hold the
  // old ones through their shared pointers.
  clusters_ = std::move(std::get<Clusters>(loaded));
}

std::shared_ptr<const ProbeClusters::Cluster> ProbeClusters::Find(std::string_view name) {
  // Held through a reload as well, so other lookups wait until the file has been read.
  const std::lock_guard lock(mutex_);
  if (std::chrono::steady_clock::now() - lastLook_ >= kLookInterval) ReloadIfChanged();
  const auto found = clusters_.find(name);
  return found == clusters_.end() ? nullptr : found->second;
}

void ProbeClusters::Reload() {
  const std::lock_guard lock(mutex_);
  ReloadIfChanged();
}

}  // namespace app
