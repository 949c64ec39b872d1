#include "app/services.hpp"

#include <algorithm>
#include <utility>

#include "app/build_info.hpp"
#include "app/fatal.hpp"
#include "app/routes.hpp"
#include "app/signal.hpp"
#include "app/token_file.hpp"
#include "logger/logger.hpp"
#include "logger/scoped_field.hpp"
#include "sys/memory_limit.hpp"

namespace app {
namespace {

void LogError(std::string_view text) { logger::Std().LogPrint(logger::Level::kError, text); }

// Checked once now, so that a file that cannot be served ends the start-up;
// read again for every connection afterwards, failures then being logged.
std::shared_ptr<http::WebConfigSource> LoadWebConfigSource(const std::string& path) {
  auto source = std::make_shared<http::WebConfigSource>(path, LogError);
  auto first = source->ForConnection();
  if (auto* error = std::get_if<sys::Error>(&first)) Fatal(error->text);
  return source;
}

// SIGHUP: the web configuration now, rather than at the next connection
// that finds its files changed.
void RereadWebConfig(http::WebConfigSource* source) {
  if (source == nullptr) {
    logger::Std().LogPrint(logger::Level::kInfo, "SIGHUP: no web configuration file to read");
    return;
  }
  // A failure is logged by the source's note.
  if (std::holds_alternative<std::shared_ptr<const http::ServingSettings>>(source->Reread())) {
    logger::Std().LogPrint(logger::Level::kInfo, "SIGHUP: web configuration read from ",
                           source->Path());
  }
}

// SIGHUP: the cluster file with its token and CA files, changed or not. A
// failure is logged by the registry.
void RereadClusters(ClusterRegistry& clusters) {
  if (clusters.Reload()) {
    logger::Std().LogPrint(logger::Level::kInfo, "SIGHUP: cluster file read from ",
                           clusters.Path());
  }
}

common::ClientSettings MetricsClientSettings(const RunOptions& options) {
  common::ClientSettings settings{options.host, options.port, options.bearerToken,
                                  options.tlsSkipVerify, nullptr};
  if (!options.bearerTokenFile.empty()) {
    auto read = ReadBearerTokenFile(options.bearerTokenFile);
    if (auto* error = std::get_if<sys::Error>(&read)) Fatal(error->text);
    settings.BearerToken = std::move(std::get<std::string>(read));
  }
  return settings;
}

// The trust of every call, and the client of the metrics path's cluster.
void MakeTrustAndClient(Services& services, const RunOptions& options,
                        common::ClientSettings settings) {
  sys::MaybeError rootsError;
  if (!options.tlsSkipVerify || !options.clusterFile.empty()) {
    auto loaded = common::TlsTrust::Load(true);
    if (auto* error = std::get_if<sys::Error>(&loaded)) {
      rootsError = std::move(*error);
    } else {
      services.roots = std::move(std::get<std::shared_ptr<const common::TlsTrust>>(loaded));
    }
  }
  // Probe clusters verify against these roots at the latest.
  if (!options.clusterFile.empty() && !services.roots) Fatal(rootsError->text);
  settings.roots = services.roots;
  services.client = std::make_unique<common::Client>(*services.engine, settings);
  const auto& trust = services.client->Trust();
  if (trust && !trust->RootsProblem().empty()) {
    // Every verified call would fail with an unknown issuer; this says why.
    const std::string text = "cannot read the trusted roots: " + trust->RootsProblem();
    WriteStderr(std::string(kExporterName) + ": " + text + "\n");
    LogError(text);
  }
}

void MakePools(Services& services, const RunOptions& options) {
  // Each scrape thread makes its log fields at its start, not in a scrape
  // short of memory.
  services.scrapeThreads = std::make_unique<sys::ThreadPool>(
      sys::ThreadPool::Options{.threads = sys::ThreadsPerCore(),
                               .stackBytes = collector::kDecodeStackBytes,
                               .onThreadStart = [] { const logger::ScopedField field("", ""); }});
  // A reply is compressed in at most eight pieces at once.
  services.gzipThreads = std::make_unique<sys::ThreadPool>(
      sys::ThreadPool::Options{.threads = std::min<std::size_t>(sys::ThreadsPerCore(), 8)});
  // No thread is started later, so one that cannot be started now ends
  // start-up: a scrape would wait for it forever.
  for (const sys::MaybeError* failure :
       {&services.engine->StartFailure(), &services.scrapeThreads->StartFailure(),
        &services.gzipThreads->StartFailure()}) {
    if (*failure) Fatal("cannot start the scrape threads: " + (*failure)->text);
  }
  // Read once every thread is made: their stacks count against an
  // address-space limit.
  services.engine->ReplyMemory().SetLimit(
      options.MemoryBudgetBytes().value_or(sys::DefaultMemoryBudget(sys::ReadMemoryLimits())));
  for (sys::ThreadPool* pool : {services.scrapeThreads.get(), services.gzipThreads.get()}) {
    pool->onTaskFailure = [](std::string_view what) {
      logger::Std().LogPrint(logger::Level::kError, "scrape step failed: ", what);
    };
  }
}

void StartSignalWatcher(Services& services) {
  std::shared_ptr<ClusterRegistry> clusters = services.clusters;
  SignalWork work;
  work.stop = [exporter = services.exporter] { exporter->Stop(); };
  // A hang-up reads the web configuration and the cluster files again at once.
  work.hangup = [webConfig = services.webConfig, clusters] {
    RereadWebConfig(webConfig.get());
    if (clusters) RereadClusters(*clusters);
  };
  if (clusters) work.eachSecond = [clusters] { clusters->Look(); };
  work.onFailure = [](std::string_view what) {
    logger::Std().LogPrint(logger::Level::kError, "signal watcher step failed: ", what);
  };
  if (auto failure = ListenSignal(std::move(work))) Fatal(failure->text);
}

}  // namespace

std::variant<std::unique_ptr<Services>, int> MakeServices(const RunOptions& options) {
  auto& log = logger::Std();
  log.SetLevel(options.logLevel);
  if (options.MetricsCluster() && (options.host.empty() || options.port.empty())) {
    log.LogPrint(logger::Level::kError, "host or port is needed");
    // Start-up goes on, but a terminal or the service manager should show why
    // every scrape will fail.
    WriteStderr(std::string(kExporterName) + ": host or port is needed\n");
  }
  auto services = std::make_unique<Services>();
  common::ClientSettings clientSettings = MetricsClientSettings(options);
  if (!options.webConfigFile.empty()) {
    services->webConfig = LoadWebConfigSource(options.webConfigFile);
  }
  log.LogPrint(logger::Level::kInfo, "Starting quarvel_exporter ", kVersion);

  services->config = config::Config{options.host, options.port};
  services->engine = std::make_unique<common::CallEngine>();
  services->engine->onFailure = [](std::string_view what) {
    logger::Std().LogPrint(logger::Level::kError, "call step failed: ", what);
  };
  MakeTrustAndClient(*services, options, std::move(clientSettings));
  MakePools(*services, options);
  const collector::ExporterOptions exporterOptions{
      options.operationMetrics, std::string(kVersion), std::string(kRevision), {}};
  services->exporter = collector::New(services->config, *services->client, *services->scrapeThreads,
                                      exporterOptions);
  if (!options.clusterFile.empty()) {
    auto opened = ClusterRegistry::Open(
        options.clusterFile,
        {*services->engine, *services->scrapeThreads, exporterOptions, services->roots, nullptr});
    if (auto* error = std::get_if<sys::Error>(&opened)) Fatal(error->text);
    services->clusters = std::move(std::get<std::unique_ptr<ClusterRegistry>>(opened));
  }
  StartSignalWatcher(*services);

  // Registering runs one complete scrape: the descriptors come from a full collection.
  if (auto refusal = options.MetricsCluster() ? services->registry.Register(services->exporter)
                                              : std::nullopt) {
    WriteStderr(refusal->text + "\n");
    return 2;
  }
  const std::string probePath = services->clusters ? options.probePath : std::string();
  services->routes =
      Routes(options.metricsPath, services->registry, services->gzipThreads.get(), probePath);
  if (services->clusters) {
    AddProbeRoute(services->routes, {options.probePath, services->clusters.get()},
                  services->gzipThreads.get());
  }
  return services;
}

}  // namespace app
