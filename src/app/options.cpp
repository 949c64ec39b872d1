#include "app/options.hpp"

#include <string_view>
#include <variant>

#include "sys/memory_budget.hpp"
#include "sys/memory_limit.hpp"
#include "text/quote.hpp"

namespace app {
namespace {

// One option: its name, the field of RunOptions it sets (and takes its
// default from) and its help text.
struct Option {
  const char* name;
  std::variant<std::string RunOptions::*, bool RunOptions::*, std::int64_t RunOptions::*> field;
  const char* usage;
};

const Option kOptions[] = {
    {"web.listen-address", &RunOptions::listenAddress,
     "Address to listen on for web interface and telemetry."},
    {"web.telemetry-path", &RunOptions::metricsPath, "Path under which to expose metrics."},
    {"web.max-requests", &RunOptions::maxRequests,
     "Maximum number of metrics requests served at the same time, 0 for no limit."},
    {"host", &RunOptions::host, "host"},
    {"port", &RunOptions::port, "port"},
    {"logLevel", &RunOptions::logLevel, "logLevel"},
    {"log.directory", &RunOptions::logDirectory,
     "Directory of the log files and of the link to the current one; the working directory "
     "when it cannot be prepared."},
    {"log.stderr", &RunOptions::logStderr,
     "Also write every log line to standard error, in the same layout."},
    {"bearer-token", &RunOptions::bearerToken,
     "Optional bearer token sent in Authorization header on Quarvel management API calls."},
    {"tls-skip-verify", &RunOptions::tlsSkipVerify,
     "Skip TLS certificate verification when calling the Quarvel management API."},
    {"bearer-token-file", &RunOptions::bearerTokenFile,
     "File holding the bearer token (one trailing newline is removed); read once at start-up, "
     "instead of -bearer-token."},
    {"scrape.memory-budget", &RunOptions::memoryBudget,
     "Memory that the replies of all scrapes and probes may hold and decode to at once: bytes, "
     "or a number with the unit KiB, MiB, GiB or TiB. By default half of the process's memory "
     "limit less 64MiB, or 1GiB without a limit."},
    {"scrape.operation-metrics", &RunOptions::operationMetrics,
     "Also export the outcome and duration of each management API operation and the build's "
     "version."},
    {"web.config.file", &RunOptions::webConfigFile,
     "Path to a web configuration file that turns on TLS and/or basic authentication for the "
     "exporter's own endpoint."},
    {"config.file", &RunOptions::clusterFile,
     "Path to a file of clusters that probes may name as their target."},
    {"web.probe-path", &RunOptions::probePath,
     "Path under which to expose the metrics of one cluster of -config.file, named by the "
     "target parameter."},
    {"version", &RunOptions::version,
     "Print the version, revision and compiler of this build and exit."},
};

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// "/" belongs to the landing page, and a path without a leading "/" could
// never be requested.
bool IsServedPath(const std::string& path) {
  return !path.empty() && path != "/" && path.front() == '/';
}

}  // namespace

std::optional<std::uint64_t> RunOptions::MemoryBudgetBytes() const {
  const std::optional<std::uint64_t> bytes = sys::ParseByteSize(memoryBudget);
  if (!bytes || *bytes < sys::kSmallHolderBytes) return std::nullopt;
  return bytes;
}

flags::FlagSet DefineOptions() {
  const RunOptions defaults;
  flags::FlagSet options;
  for (const Option& option : kOptions) {
    std::visit(Overloaded{
                   [&](std::string RunOptions::*field) {
                     options.String(option.name, defaults.*field, option.usage);
                   },
                   [&](bool RunOptions::*field) {
                     options.Bool(option.name, defaults.*field, option.usage);
                   },
                   [&](std::int64_t RunOptions::*field) {
                     options.Int(option.name, defaults.*field, option.usage);
                   },
               },
               option.field);
  }
  return options;
}

RunOptions ToRunOptions(const flags::Values& values) {
  RunOptions options;
  for (const Option& option : kOptions) {
    std::visit(
        Overloaded{
            [&](std::string RunOptions::*field) { options.*field = values.String(option.name); },
            [&](bool RunOptions::*field) { options.*field = values.Bool(option.name); },
            [&](std::int64_t RunOptions::*field) { options.*field = values.Int(option.name); },
        },
        option.field);
  }
  return options;
}

std::optional<OptionsRefusal> CheckRunOptions(const RunOptions& options) {
  if (!options.bearerToken.empty() && !options.bearerTokenFile.empty()) {
    return OptionsRefusal{"-bearer-token and -bearer-token-file cannot be used together", true};
  }
  if (!IsServedPath(options.metricsPath)) {
    return OptionsRefusal{"invalid -web.telemetry-path " + text::Quote(options.metricsPath) +
                          ": it must begin with \"/\" and must not be \"/\" itself"};
  }
  if (!IsServedPath(options.probePath) || options.probePath == options.metricsPath) {
    return OptionsRefusal{"invalid -web.probe-path " + text::Quote(options.probePath) +
                          ": it must begin with \"/\", must not be \"/\" itself nor the metrics "
                          "path"};
  }
  if (options.maxRequests < 0) {
    return OptionsRefusal{"invalid -web.max-requests " + std::to_string(options.maxRequests) +
                          ": it must not be negative"};
  }
  if (!options.memoryBudget.empty() && !options.MemoryBudgetBytes()) {
    return OptionsRefusal{"invalid -scrape.memory-budget " + text::Quote(options.memoryBudget) +
                          ": it must be a number of bytes of at least 1MiB, with an optional "
                          "unit KiB, MiB, GiB or TiB"};
  }
  if (options.logDirectory.empty()) {
    return OptionsRefusal{"invalid -log.directory \"\": it must name a directory"};
  }
  return std::nullopt;
}

void HideBearerToken(const flags::ParseResult& parsed, char** argv) {
  for (const flags::GivenValue& given : parsed.given) {
    if (given.name != "bearer-token") continue;
    for (char* text = argv[given.argument + 1] + given.offset; *text != '\0'; ++text) *text = '*';
  }
}

}  // namespace app
