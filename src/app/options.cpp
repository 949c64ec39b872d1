#include "app/options.hpp"

#include <string_view>

namespace app {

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
  options.String("log.directory", kDefaultLogDirectory,
                 "Directory of the log files and of the link to the current one; the working "
                 "directory when it cannot be prepared.");
  options.Bool("log.stderr", false,
               "Also write every log line to standard error, in the same layout.");
  options.String("bearer-token", "",
                 "Optional bearer token sent in Authorization header on Quarvel management API "
                 "calls.");
  options.Bool("tls-skip-verify", false,
               "Skip TLS certificate verification when calling the Quarvel management API.");
  options.String("bearer-token-file", "",
                 "File holding the bearer token (one trailing newline is removed); read once at "
                 "start-up, instead of -bearer-token.");
  options.String("scrape.memory-budget", "",
                 "Memory that the replies of all scrapes and probes may hold and decode to at "
                 "once: bytes, or a number with the unit KiB, MiB, GiB or TiB. By default half "
                 "of the process's memory limit less 64MiB, or 1GiB without a limit.");
  options.Bool("scrape.operation-metrics", false,
               "Also export the outcome and duration of each management API operation and the "
               "build's version.");
  options.String("web.config.file", "",
                 "Path to a web configuration file that turns on TLS and/or basic "
                 "authentication for the exporter's own endpoint.");
  options.String("config.file", "",
                 "Path to a file of clusters that probes may name as their target.");
  options.String("web.probe-path", "/probe",
                 "Path under which to expose the metrics of one cluster of -config.file, named "
                 "by the target parameter.");
  options.Bool("version", false,
               "Print the version, revision and compiler of this build and exit.");
  return options;
}

void HideBearerToken(int argc, char** argv) {
  const flags::FlagSet options = DefineOptions();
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
    } else if (equals == std::string_view::npos && !options.IsSwitch(name) && i + 1 < argc) {
      // Every option but a switch takes the next argument as its value.
      ++i;
      if (name == "bearer-token") wipe(argv[i]);
    }
  }
}

}  // namespace app
