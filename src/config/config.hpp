#pragma once

#include <string>
#include <string_view>

namespace config {

// The run configuration, made once at start-up from the command line.
struct Config {
  std::string Host;
  std::string Port;
  std::string LogLevel;  // exactly as written on the command line
  std::string Dsn;       // always empty
};

// Request bodies of the management API, written as compact JSON. The lists are
// always present and empty: `[]`, never `null`.
struct Bro {
  static constexpr std::string_view kBody = R"({"brokerName":[]})";
};
struct Link {
  static constexpr std::string_view kBody = R"({"queueName":[]})";
};
struct Setting {
  static constexpr std::string_view kBody = R"({"type":1})";
};

}  // namespace config
