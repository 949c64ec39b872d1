#include "app/startup.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/build_info.hpp"
#include "app/options.hpp"
#include "app/routes.hpp"
#include "app/signal.hpp"
#include "app/token_file.hpp"
#include "collector/exporter.hpp"
#include "collector/scrape_table.hpp"
#include "common/call_engine.hpp"
#include "common/client.hpp"
#include "config/config.hpp"
#include "http/server.hpp"
#include "http/web_config_source.hpp"
#include "logger/logger.hpp"
#include "logger/setup.hpp"
#include "logger/standard_log_bridge.hpp"
#include "metrics/metrics.hpp"
#include "sys/memory_limit.hpp"
#include "sys/thread_pool.hpp"
#include "text/quote.hpp"

namespace app {
namespace {

constexpr const char* kLogFileName = "quarvel_exporter.log";
constexpr const char* kFallbackLogFilePath = "quarvel_exporter.log";

void WriteStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// A reason the process cannot go on: the fatal log line as always, and the
// same text on standard error so that a terminal or the service manager's
// status shows why the process ended.
[[noreturn]] void Fatal(logger::Logger& log, const std::string& text,
                        std::source_location where = std::source_location::current()) {
  WriteStderr(std::string(kExporterName) + ": " + text + "\n");
  log.LogFatal(text, where);
}

// Checked once now, so that a file that cannot be served ends the start-up;
// read again for every connection afterwards, failures then being logged.
std::shared_ptr<http::WebConfigSource> LoadWebConfigSource(logger::Logger& log,
                                                           const std::string& path) {
  auto source = std::make_shared<http::WebConfigSource>(
      path, [](std::string_view note) { logger::Std().LogPrint(logger::Level::kError, note); });
  auto first = source->ForConnection();
  if (auto* error = std::get_if<sys::Error>(&first)) Fatal(log, error->text);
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

// The log is prepared before the command line is acted on, for help and a
// wrong command line too (in the default directory then), so only the two
// log options are taken from it here.
logger::SetupOptions LogSetup(const flags::ParseResult& parsed) {
  const bool parsedOptions = parsed.outcome == flags::Outcome::kParsed;
  std::string directory = parsedOptions ? parsed.values.String("log.directory") : "";
  if (directory.empty()) directory = kDefaultLogDirectory;
  // The log preparation takes a directory that ends with "/".
  if (directory.back() != '/') directory += '/';
  return {directory, kLogFileName, kFallbackLogFilePath, std::string(kSourceComponent),
          parsedOptions && parsed.values.Bool("log.stderr")};
}

std::string VersionText() {
  return std::string(kExporterName) + " " + std::string(kVersion) + " (revision " +
         std::string(kRevision) + ", built with " + std::string(kCompiler) + ")\n";
}

}  // namespace

int Run(int argc, char** argv) {
  PrepareSignals();
  const flags::FlagSet options = DefineOptions();
  const flags::ParseResult parsed =
      options.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  logger::Setup(LogSetup(parsed));
  auto& log = logger::Std();
  collector::Table();
  common::GlobalInit();

  const std::string programName = argc > 0 ? argv[0] : "quarvel_exporter";
  if (parsed.outcome == flags::Outcome::kHelp) {
    WriteStderr(options.Usage(programName));
    return 0;
  }
  if (parsed.outcome == flags::Outcome::kError) {
    WriteStderr(parsed.message + "\n" + options.Usage(programName));
    return 2;
  }
  const flags::Values& values = parsed.values;
  if (values.Bool("version")) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  if (!values.String("bearer-token").empty() && !values.String("bearer-token-file").empty()) {
    WriteStderr("-bearer-token and -bearer-token-file cannot be used together\n" +
                options.Usage(programName));
    return 2;
  }

  const std::string& metricsPath = values.String("web.telemetry-path");
  if (metricsPath.empty() || metricsPath == "/" || metricsPath.front() != '/') {
    // "/" belongs to the landing page, and a path without a leading "/" could
    // never be requested.
    WriteStderr("invalid -web.telemetry-path " + text::Quote(metricsPath) +
                ": it must begin with \"/\" and must not be \"/\" itself\n");
    return 2;
  }

  const std::string& probePath = values.String("web.probe-path");
  if (probePath.empty() || probePath == "/" || probePath.front() != '/' ||
      probePath == metricsPath) {
    WriteStderr("invalid -web.probe-path " + text::Quote(probePath) +
                ": it must begin with \"/\", must not be \"/\" itself nor the metrics path\n");
    return 2;
  }
  const std::string& clusterFile = values.String("config.file");
  // With a cluster file alone, the metrics path serves no cluster of its own.
  const bool metricsCluster =
      clusterFile.empty() || !values.String("host").empty() || !values.String("port").empty();

  const std::int64_t maxRequests = values.Int("web.max-requests");
  if (maxRequests < 0) {
    WriteStderr("invalid -web.max-requests " + std::to_string(maxRequests) +
                ": it must not be negative\n");
    return 2;
  }

  const std::string& memoryBudget = values.String("scrape.memory-budget");
  const std::optional<std::uint64_t> budgetBytes = sys::ParseByteSize(memoryBudget);
  if (!memoryBudget.empty() && (!budgetBytes || *budgetBytes < sys::kSmallHolderBytes)) {
    WriteStderr("invalid -scrape.memory-budget " + text::Quote(memoryBudget) +
                ": it must be a number of bytes of at least 1MiB, with an optional unit KiB, "
                "MiB, GiB or TiB\n");
    return 2;
  }

  if (values.String("log.directory").empty()) {
    WriteStderr("invalid -log.directory \"\": it must name a directory\n");
    return 2;
  }

  log.SetLevel(values.String("logLevel"));
  if (metricsCluster && (values.String("host").empty() || values.String("port").empty())) {
    log.LogPrint(logger::Level::kError, "host or port is needed");
    // Start-up goes on, but a terminal or the service manager should show why
    // every scrape will fail.
    WriteStderr(std::string(kExporterName) + ": host or port is needed\n");
  }
  common::ClientSettings clientSettings{values.String("host"),
                                        values.String("port"),
                                        values.String("bearer-token"),
                                        values.Bool("tls-skip-verify"),
                                        {}};
  HideBearerToken(argc, argv);
  if (const std::string& tokenFile = values.String("bearer-token-file"); !tokenFile.empty()) {
    TokenFileResult read = ReadBearerTokenFile(tokenFile);
    if (read.error) Fatal(log, read.error->text);
    clientSettings.BearerToken = std::move(read.token);
  }
  std::shared_ptr<http::WebConfigSource> webConfig;
  if (const std::string& path = values.String("web.config.file"); !path.empty()) {
    webConfig = LoadWebConfigSource(log, path);
  }
  log.LogPrint(logger::Level::kInfo, "Starting quarvel_exporter ", kVersion);

  // The exporter keeps a reference: the configuration lives as long as Run.
  const config::Config config{values.String("host"), values.String("port")};
  // Every thread that serves scrapes is made here, before the first scrape;
  // see README "Threads".
  common::CallEngine engine;
  engine.onFailure = [](std::string_view what) {
    logger::Std().LogPrint(logger::Level::kError, "call step failed: ", what);
  };
  // The process-wide roots are read once, for the metrics path's cluster and
  // every probe cluster without roots of its own alike.
  sys::MaybeError rootsError;
  std::shared_ptr<const common::TlsTrust> processRoots;
  if (!clientSettings.TLSSkipVerify || !clusterFile.empty()) {
    auto loaded = common::TlsTrust::Load(true);
    if (auto* error = std::get_if<sys::Error>(&loaded)) {
      rootsError = std::move(*error);
    } else {
      processRoots = std::move(std::get<std::shared_ptr<const common::TlsTrust>>(loaded));
    }
  }
  clientSettings.roots = processRoots;
  const common::Client client(engine, clientSettings);
  if (client.Trust() && !client.Trust()->RootsProblem().empty()) {
    // Every verified call would fail with an unknown issuer; this says why.
    const std::string text = "cannot read the trusted roots: " + client.Trust()->RootsProblem();
    WriteStderr(std::string(kExporterName) + ": " + text + "\n");
    log.LogPrint(logger::Level::kError, text);
  }
  // Threads that decode replies, then encode and compress the answers.
  // Scrapes waiting for their calls hold none of them.
  sys::ThreadPool scrapeThreads(
      {.threads = sys::ThreadsPerCore(), .stackBytes = collector::kDecodeStackBytes});
  // A reply is compressed in at most eight pieces at once.
  sys::ThreadPool gzipThreads({.threads = std::min<std::size_t>(sys::ThreadsPerCore(), 8)});
  // No thread is started later, so one that cannot be started now ends
  // start-up: a scrape would wait for it forever.
  for (const sys::MaybeError* failure :
       {&engine.StartFailure(), &scrapeThreads.StartFailure(), &gzipThreads.StartFailure()}) {
    if (*failure) Fatal(log, "cannot start the scrape threads: " + (*failure)->text);
  }
  // Read once every thread is made: their stacks count against an
  // address-space limit.
  engine.ReplyMemory().SetLimit(
      budgetBytes.value_or(sys::DefaultMemoryBudget(sys::ReadMemoryLimits())));
  for (sys::ThreadPool* pool : {&scrapeThreads, &gzipThreads}) {
    pool->onTaskFailure = [](std::string_view what) {
      logger::Std().LogPrint(logger::Level::kError, "scrape step failed: ", what);
    };
  }
  const collector::ExporterOptions exporterOptions{
      values.Bool("scrape.operation-metrics"), std::string(kVersion), std::string(kRevision), {}};
  const auto exporter = collector::New(config, client, scrapeThreads, exporterOptions);

  std::unique_ptr<ProbeClusters> probeClusters;
  if (!clusterFile.empty()) {
    if (!processRoots) Fatal(log, rootsError->text);
    auto opened =
        ProbeClusters::Open(clusterFile, {engine, scrapeThreads, exporterOptions, processRoots});
    if (auto* error = std::get_if<sys::Error>(&opened)) Fatal(log, error->text);
    probeClusters = std::move(std::get<std::unique_ptr<ProbeClusters>>(opened));
  }
  // A hang-up reads the web configuration again at once, and the cluster
  // file if it has changed.
  ListenSignal([exporter] { exporter->Stop(); },
               [webConfig, clusters = probeClusters.get()] {
                 RereadWebConfig(webConfig.get());
                 if (clusters != nullptr) clusters->Reload();
               });

  metrics::Registry registry;
  // Registering runs one complete scrape: the descriptors come from a full collection.
  if (auto refusal = metricsCluster ? registry.Register(exporter) : std::nullopt) {
    WriteStderr(refusal->text + "\n");
    return 2;
  }

  const std::string& listenAddress = values.String("web.listen-address");
  http::ServerOptions serverOptions;
  serverOptions.maxAsyncRequests = static_cast<std::size_t>(maxRequests);
  serverOptions.realm = std::string(kExporterName);
  http::ServeMux routes = Routes(metricsPath, registry, &gzipThreads);
  if (probeClusters) {
    AddProbeRoute(routes, {probePath, probeClusters.get(), &scrapeThreads}, &gzipThreads);
  }
  http::Server server(std::move(routes), serverOptions);
  if (webConfig) server.UseWebConfig(std::move(webConfig));
  server.onNote = [](std::string_view note) { logger::StdLogNote(note); };
  server.onFailure = [](std::string_view failure) {
    logger::Std().LogPrint(logger::Level::kError, failure);
  };
  log.LogLine(logger::Level::kInfo, "Listening on", listenAddress);
  if (auto error = server.Listen(listenAddress)) Fatal(log, error->text);
  Fatal(log, server.Run());
}

}  // namespace app
