#include "app/startup.hpp"

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "app/build_info.hpp"
#include "app/fatal.hpp"
#include "app/options.hpp"
#include "app/routes.hpp"
#include "app/services.hpp"
#include "app/signal.hpp"
#include "common/client.hpp"
#include "http/server.hpp"
#include "logger/logger.hpp"
#include "logger/setup.hpp"
#include "logger/standard_log_bridge.hpp"
#include "sys/run_guarded.hpp"

namespace app {
namespace {

constexpr const char* kLogFileName = "quarvel_exporter.log";
constexpr const char* kFallbackLogFilePath = "quarvel_exporter.log";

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

// The options to run with, the log prepared; or the exit status when the
// command line ends the process (help, the version, a wrong command line).
std::variant<RunOptions, int> ReadCommandLine(int argc, char** argv) {
  const flags::FlagSet definitions = DefineOptions();
  const flags::ParseResult parsed =
      definitions.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  logger::Setup(LogSetup(parsed));
  common::GlobalInit();

  const std::string programName = argc > 0 ? argv[0] : "quarvel_exporter";
  if (parsed.outcome == flags::Outcome::kHelp) {
    WriteStderr(definitions.Usage(programName));
    return 0;
  }
  if (parsed.outcome == flags::Outcome::kError) {
    WriteStderr(parsed.message + "\n" + definitions.Usage(programName));
    return 2;
  }
  RunOptions options = ToRunOptions(parsed.values);
  if (options.version) {
    std::fputs(VersionText().c_str(), stdout);
    return 0;
  }
  if (auto refusal = CheckRunOptions(options)) {
    WriteStderr(refusal->message + "\n" +
                (refusal->withUsage ? definitions.Usage(programName) : std::string()));
    return 2;
  }
  if (argc > 0) HideBearerToken(parsed, argv);
  return options;
}

[[noreturn]] void Serve(Services& services, const RunOptions& options) {
  http::ServerOptions serverOptions;
  serverOptions.maxAsyncRequests = static_cast<std::size_t>(options.maxRequests);
  serverOptions.realm = std::string(kExporterName);
  http::Server server(std::move(services.routes), serverOptions);
  if (services.webConfig) server.UseWebConfig(services.webConfig);
  server.onNote = [](std::string_view note) { logger::StdLogNote(note); };
  server.onFailure = [](std::string_view failure) {
    logger::Std().LogPrint(logger::Level::kError, failure);
  };
  logger::Std().LogLine(logger::Level::kInfo, "Listening on", options.listenAddress);
  if (auto error = server.Listen(options.listenAddress)) Fatal(error->text);
  std::string ended;
  // The server starts its I/O threads here; one that cannot be started ends
  // the process with the reason.
  sys::RunGuarded([&] { ended = server.Run(); },
                  [&ended](std::string_view what) {
                    ended = "cannot start the HTTP I/O threads: " + std::string(what);
                  });
  Fatal(ended);
}

}  // namespace

int Run(int argc, char** argv) {
  PrepareSignals();
  std::variant<RunOptions, int> options = ReadCommandLine(argc, argv);
  if (const int* status = std::get_if<int>(&options)) return *status;
  std::variant<std::unique_ptr<Services>, int> services =
      MakeServices(std::get<RunOptions>(options));
  if (const int* status = std::get_if<int>(&services)) return *status;
  Serve(*std::get<std::unique_ptr<Services>>(services), std::get<RunOptions>(options));
}

}  // namespace app
