// quarvel_exporter: serves the gauges of a Quarvel cluster to Prometheus.

#include <malloc.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "api/calls.hpp"
#include "api/define.hpp"
#include "app/routes.hpp"
#include "app/signal.hpp"
#include "collector/exporter.hpp"
#include "collector/scrape_table.hpp"
#include "config/config.hpp"
#include "flags/flag_set.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "text/quote.hpp"

namespace {

flags::FlagSet DefineOptions() {
  flags::FlagSet options;
  options.String("web.listen-address", ":9601",
                 "Address to listen on for web interface and telemetry.");
  options.String("web.telemetry-path", "/metrics", "Path under which to expose metrics.");
  options.Int("web.max-requests", 40,
              "Maximum number of metrics requests served at the same time, 0 for no limit.");
  options.String("host", "", "host");
  options.String("port", "", "port");
  options.String("logLevel", "error", "logLevel");
  options.String("bearer-token", "",
                 "Optional bearer token sent in Authorization header on Quarvel management API "
                 "calls.");
  options.Bool("tls-skip-verify", false,
               "Skip TLS certificate verification when calling the Quarvel management API.");
  return options;
}

void WriteStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// The token is a secret, yet any local user can read a process's arguments
// (ps, /proc/<pid>/cmdline). Once it has been read, its bytes in the argument
// area are overwritten so it is not shown there for the life of the process.
void HideBearerToken(int argc, char** argv) {
  auto wipe = [](char* text) {
    for (; *text != '\0'; ++text) *text = '*';
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    const std::size_t dashes = arg.starts_with("--") ? 2 : (arg.starts_with("-") ? 1 : 0);
    if (dashes == 0) break;
    const std::string_view option = arg.substr(dashes);
    const std::size_t equals = option.find('=');
    const std::string_view name = option.substr(0, equals);
    if (name == "bearer-token" && equals != std::string_view::npos) {
      wipe(argv[i] + dashes + equals + 1);
    } else if (equals == std::string_view::npos && name != "tls-skip-verify" && i + 1 < argc) {
      // Every other option of this program takes the next argument as its value.
      ++i;
      if (name == "bearer-token") wipe(argv[i]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that resets a connection while we write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Scrape buffers (reply bodies, decoded lists, the exposition) are large and
  // short-lived. A fixed mmap threshold keeps each of them in its own mapping
  // that goes back to the system when freed; glibc's sliding threshold would
  // otherwise move them onto the heap after the first scrape and keep the
  // peak resident for good.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  logger::Setup();
  auto& log = logger::Std();
  collector::Table();
  common::GlobalInit();

  const flags::FlagSet options = DefineOptions();
  const std::string programName = argc > 0 ? argv[0] : "quarvel_exporter";
  const flags::ParseResult parsed =
      options.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == flags::Outcome::kHelp) {
    WriteStderr(options.Usage(programName));
    return 0;
  }
  if (parsed.outcome == flags::Outcome::kError) {
    WriteStderr(parsed.message + "\n" + options.Usage(programName));
    return 2;
  }
  const flags::Values& values = parsed.values;

  const std::string& metricsPath = values.String("web.telemetry-path");
  if (metricsPath.empty() || metricsPath == "/" || metricsPath.front() != '/') {
    // "/" belongs to the landing page, and a path without a leading "/" could
    // never be requested.
    WriteStderr("invalid -web.telemetry-path " + text::Quote(metricsPath) +
                ": it must begin with \"/\" and must not be \"/\" itself\n");
    return 2;
  }

  const std::int64_t maxRequests = values.Int("web.max-requests");
  if (maxRequests < 0) {
    WriteStderr("invalid -web.max-requests " + std::to_string(maxRequests) +
                ": it must not be negative\n");
    return 2;
  }

  log.SetLevel(values.String("logLevel"));
  if (values.String("host").empty() || values.String("port").empty()) {
    log.LogPrint(logger::Level::Error, "host or port is needed");
  }
  common::BearerToken = values.String("bearer-token");
  HideBearerToken(argc, argv);
  common::TLSSkipVerify = values.Bool("tls-skip-verify");
  log.LogPrint(logger::Level::Info, "Starting quarvel_exporter ", app::kVersion);

  const config::Config config{values.String("host"), values.String("port"),
                              values.String("logLevel"), ""};
  const auto exporter = collector::New(config);
  collector::ListenSignal([exporter] { exporter->Stop(); });

  metrics::Registry registry;
  if (auto refusal = registry.Register(exporter)) {
    WriteStderr(*refusal + "\n");
    return 2;
  }

  const std::string& listenAddress = values.String("web.listen-address");
  http::ServerOptions serverOptions;
  serverOptions.maxBlockingRequests = static_cast<std::size_t>(maxRequests);
  http::Server server(app::Routes(metricsPath, registry), serverOptions);
  server.onNote = [](std::string_view note) { logger::StdLogNote(note); };
  server.onFailure = [](std::string_view failure) {
    logger::Std().LogPrint(logger::Level::Error, failure);
  };
  log.LogLine(logger::Level::Info, "Listening on", listenAddress);
  if (auto error = server.Listen(listenAddress)) log.LogFatal(error->text);
  log.LogFatal(server.Run());
}
