#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "flags/flag_set.hpp"

namespace app {

// Where the log goes unless -log.directory says otherwise, and also when the
// command line cannot be read.
inline constexpr const char* kDefaultLogDirectory = "/var/log/velko/";

// Everything the command line says, typed. The defaults written here are the
// options' defaults and the usage text shows them.
struct RunOptions {
  std::string listenAddress = ":9601";
  std::string metricsPath = "/metrics";
  std::int64_t maxRequests = 40;
  std::string host;
  std::string port;
  std::string logLevel = "error";
  std::string logDirectory = kDefaultLogDirectory;
  bool logStderr = false;
  std::string bearerToken;
  bool tlsSkipVerify = false;
  std::string bearerTokenFile;
  std::string memoryBudget;  // empty: from the process's memory limit
  bool operationMetrics = false;
  std::string webConfigFile;
  std::string clusterFile;
  std::string probePath = "/probe";
  bool version = false;

  // The budget -scrape.memory-budget gives, when it is a valid one.
  std::optional<std::uint64_t> MemoryBudgetBytes() const;

  // With a cluster file alone, the metrics path serves no cluster of its own.
  bool MetricsCluster() const { return clusterFile.empty() || !host.empty() || !port.empty(); }
};

// The program's command-line options with their defaults and help texts.
flags::FlagSet DefineOptions();

// The options of a successful parse.
RunOptions ToRunOptions(const flags::Values& values);

// Why the options cannot be run: `message` is the line for standard error,
// followed by the usage text when `withUsage`; the exit status is 2.
struct OptionsRefusal {
  std::string message;
  bool withUsage = false;
};
std::optional<OptionsRefusal> CheckRunOptions(const RunOptions& options);

// The token is a secret, yet any local user can read a process's arguments
// (ps, /proc/<pid>/cmdline). Once it has been read, its bytes in the argument
// area are overwritten with '*' so it is not shown there for the life of the
// process: every value of -bearer-token that `parsed` found, `argv` being
// the arguments it parsed with the program name before them.
void HideBearerToken(const flags::ParseResult& parsed, char** argv);

}  // namespace app
