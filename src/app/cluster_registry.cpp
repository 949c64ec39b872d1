/*
 * Keeps a map of ready-to-use clusters in step with the cluster file and the token and CA files it
 * names. Read builds a whole new map without touching the one in use, and Use publishes it or
 * keeps the old one. Open does this first and fails on an error; later Look does it when file
 * stamps have changed, and Reload does it at once. Read, Use and the state they share, watched_
 * and candidate_, are used under readMutex_, while Find only takes the published map.
 */
#include "app/cluster_registry.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/token_file.hpp"
#include "logger/logger.hpp"

namespace app {

// One read of the files: what it saw of each, and whether each stayed as it
// was while it was read.
class ClusterRegistry::Reading {
 public:
  explicit Reading(FileAccess& files) : files_(files) {}

  // The stamp before reading, kept to compare later looks with.
  std::optional<FileStamp> Stamp(const std::string& path) {
    std::optional<FileStamp> stamp = files_.Stamp(path);
    // A file without a stamp is recorded too, so that its appearing later counts as a change.
    attempt.watched.push_back({path, stamp});
    return stamp;
  }
  // After reading: the file must still have the stamp it had before.
  void Check(const std::string& path, const std::optional<FileStamp>& before) {
    // Two empty stamps are equal: a file missing before and after counts as settled, and its read
    // error is reported instead of retried.
    if (files_.Stamp(path) != before) attempt.settled = false;
  }
  sys::Result<std::string> Read(const std::string& path, std::size_t limit) {
    const std::optional<FileStamp> before = Stamp(path);
    sys::Result<std::string> content = files_.Read(path, limit);
    Check(path, before);
    return content;
  }

  FileAccess& files_;
  Attempt attempt;
};

namespace {

const std::shared_ptr<FileAccess>& SystemFiles() {
  static const std::shared_ptr<FileAccess> files = std::make_shared<FileAccess>();
  return files;
}

std::shared_ptr<const ClusterRegistry::Cluster> Named(const ClusterRegistry::Clusters* clusters,
                                                      const std::string& name) {
  if (clusters == nullptr) return nullptr;
  const auto found = clusters->find(name);
  return found == clusters->end() ? nullptr : found->second;
}

}  // namespace

ClusterRegistry::ClusterRegistry(std::string path, Setup setup)
    : path_(std::move(path)), setup_(std::move(setup)) {}

sys::Result<std::unique_ptr<ClusterRegistry>> ClusterRegistry::Open(std::string path, Setup setup) {
  if (!setup.files) setup.files = SystemFiles();
  std::unique_ptr<ClusterRegistry> registry(new ClusterRegistry(std::move(path), std::move(setup)));
  // Declared after registry, so that on an early return it unlocks before the registry and its
  // mutex are destroyed.
  const std::lock_guard lock(registry->readMutex_);
  Attempt attempt = registry->Read(nullptr);
  // A file being written just now is finished soon: read it again.
  for (int again = 0; !attempt.settled && again < 3; ++again) attempt = registry->Read(nullptr);
  if (!attempt.settled) {
    return sys::Error{"cluster file " + registry->path_ + ": changed each time it was read"};
  }
  if (auto* error = std::get_if<sys::Error>(&attempt.clusters)) return std::move(*error);
  // Settled and free of errors at this point, so Use stores a map, and Find has one to search from
  // the start.
  registry->Use(std::move(attempt));
  return registry;
}

ClusterRegistry::Attempt ClusterRegistry::Read(const Clusters* previous) {
  Reading reading(*setup_.files);
  Attempt& attempt = reading.attempt;
  const std::string where = "cluster file " + path_ + ": ";

  const std::optional<FileStamp> stamp = reading.Stamp(path_);
  // Without a stamp this check is skipped and the read below decides.
  if (stamp && static_cast<std::uint64_t>(stamp->size) > kMaxClusterFileBytes) {
    attempt.clusters =
        sys::Error{fmt::format("{}larger than {} bytes", where, kMaxClusterFileBytes)};
    return std::move(attempt);
  }
  // Bounded while it is read too, should the file grow meanwhile.
  sys::Result<std::string> text = setup_.files->Read(path_, kMaxClusterFileBytes);
  // Comes before the error is looked at: an error from a file caught in mid-change then leaves the
  // attempt unsettled, and Use drops it without logging.
  reading.Check(path_, stamp);
  if (auto* error = std::get_if<sys::Error>(&text)) {
    attempt.clusters = std::move(*error);
    return std::move(attempt);
  }
  auto parsed = ParseClusterFile(std::get<std::string>(text), path_);
  if (auto* error = std::get_if<sys::Error>(&parsed)) {
    attempt.clusters = std::move(*error);
    return std::move(attempt);
  }

  // Roots already loaded, by CA file, reused while the file keeps its stamp.
  struct LoadedRoots {
    std::optional<FileStamp> stamp;
    std::shared_ptr<const common::TlsTrust> roots;
  };
  std::map<std::string, LoadedRoots> loadedRoots;
  if (previous != nullptr) {
    for (const auto& [name, cluster] : *previous) {
      // Clusters without roots of their own are left out; those sharing a CA file also share one
      // entry here.
      if (cluster->roots) loadedRoots[cluster->entry.caFile] = {cluster->caStamp, cluster->roots};
    }
  }

  auto clusters = std::make_shared<Clusters>();
  const auto& entries = std::get<std::vector<ClusterEntry>>(parsed);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ClusterEntry& entry = entries[i];
    std::string token;
    if (!entry.tokenFile.empty()) {
      auto read = reading.Read(entry.tokenFile, kMaxTokenFileBytes);
      if (auto* error = std::get_if<sys::Error>(&read)) {
        attempt.clusters = sys::Error{fmt::format(
            "{}clusters[{}].bearer_token_file: -bearer-token-file: {}", where, i, error->text)};
        return std::move(attempt);
      }
      token = TokenOfFile(std::move(std::get<std::string>(read)));
    }

    std::shared_ptr<const common::TlsTrust> roots;
    std::optional<FileStamp> caStamp;
    // With tls_skip_verify set, the CA file is neither loaded nor watched.
    if (!entry.caFile.empty() && !entry.tlsSkipVerify) {
      caStamp = reading.Stamp(entry.caFile);
      LoadedRoots& loaded = loadedRoots[entry.caFile];
      // The test for a missing caStamp is needed because two empty stamps would compare equal and
      // pass old roots off as current.
      if (!loaded.roots || !caStamp || loaded.stamp != caStamp) {
        auto read = setup_.files->LoadRoots(entry.caFile);
        reading.Check(entry.caFile, caStamp);
        if (auto* error = std::get_if<sys::Error>(&read)) {
          attempt.clusters = sys::Error{where + error->text};
          return std::move(attempt);
        }
        // Writes through the reference into loadedRoots: if two clusters name the same CA file,
        // the first loads it and the second finds it here under the same stamp.
        loaded = {caStamp, std::move(std::get<std::shared_ptr<const common::TlsTrust>>(read))};
      }
      if (loaded.roots->RootCount() == 0) {
        attempt.clusters = sys::Error{
            fmt::format("{}clusters[{}].ca_file: {}", where, i, loaded.roots->RootsProblem())};
        return std::move(attempt);
      }
      roots = loaded.roots;
    }

    // Unchanged, a cluster keeps its client and with it its TLS sessions.
    if (auto kept = Named(previous, entry.name);
        kept && kept->entry == entry && kept->token == token && kept->roots == roots) {
      // The token compares by content, so a token file rewritten with the same token changes
      // nothing. Roots compare by pointer, which is why an unchanged CA file has to yield the
      // object already loaded.
      clusters->emplace(entry.name, std::move(kept));
      continue;
    }
    auto cluster = std::make_shared<Cluster>();
    cluster->entry = entry;
    cluster->token = token;
    // Stays null when the process-wide roots are used below, so that the comparison with the next
    // read's null roots still matches.
    cluster->roots = roots;
    cluster->caStamp = caStamp;
    cluster->config = config::Config{entry.host, entry.port};
    cluster->client = std::make_unique<common::Client>(
        setup_.engine, common::ClientSettings{entry.host, entry.port, token, entry.tlsSkipVerify,
                                              roots ? roots : setup_.roots});
    // A copy, because setup_.options serves every cluster and logTarget differs for each.
    collector::ExporterOptions options = setup_.options;
    options.logTarget = entry.name;
    cluster->exporter = collector::New(cluster->config, *cluster->client, setup_.decoders, options);
    clusters->emplace(entry.name, std::move(cluster));
  }
  attempt.clusters = std::shared_ptr<const Clusters>(std::move(clusters));
  return std::move(attempt);
}

bool ClusterRegistry::Use(Attempt attempt) {
  // Not used, nor remembered: the next looks find the change again.
  if (!attempt.settled) return false;
  // Replaced even when the attempt holds an error. Such an attempt lists just the files reached
  // before it failed; a change to one of them leads to the next read.
  watched_ = std::move(attempt.watched);
  if (auto* error = std::get_if<sys::Error>(&attempt.clusters)) {
    // Once per version of the files: the next look finds the same stamps.
    logger::Std().LogPrint(logger::Level::kError, error->text,
                           "; the clusters read before stay in use");
    return false;
  }
  // Whoever still holds the older map or one of its clusters keeps it alive through a shared_ptr.
  current_.store(std::move(std::get<std::shared_ptr<const Clusters>>(attempt.clusters)));
  return true;
}

ClusterRegistry::Stamps ClusterRegistry::StampsNow() {
  Stamps stamps;
  stamps.reserve(watched_.size());
  for (const Watched& file : watched_) stamps.push_back(setup_.files->Stamp(file.path));
  return stamps;
}

void ClusterRegistry::Look() {
  const std::lock_guard lock(readMutex_);
  Stamps now = StampsNow();
  bool changed = false;
  // StampsNow walks watched_, so both lists have the same length and order.
  for (std::size_t i = 0; i < now.size(); ++i) changed = changed || now[i] != watched_[i].stamp;
  if (!changed) {
    candidate_.reset();
    return;
  }
  // Reads only after two looks in a row see the same new stamps. With A watched, looks seeing B,
  // C, C read at the third; a look seeing A again clears the candidate.
  if (candidate_ != now) {
    candidate_ = std::move(now);
    return;
  }
  // Cleared before reading, so an unsettled attempt again needs two matching looks.
  candidate_.reset();
  Use(Read(Current().get()));
}

// Reads whether or not any stamp changed. False means the older clusters stay, either after a
// logged error or because a file changed during the read, which is not logged.
bool ClusterRegistry::Reload() {
  const std::lock_guard lock(readMutex_);
  candidate_.reset();
  return Use(Read(Current().get()));
}

std::shared_ptr<const ClusterRegistry::Cluster> ClusterRegistry::Find(std::string_view name) const {
  // The local pointer keeps the map alive during the search, even if Use stores another one
  // meanwhile.
  const std::shared_ptr<const Clusters> clusters = Current();
  const auto found = clusters->find(name);
  return found == clusters->end() ? nullptr : found->second;
}

}  // namespace app
