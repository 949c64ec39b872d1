#pragma once

#include <string>

namespace config {

// The run configuration, made once at start-up from the command line.
struct Config {
  std::string Host;
  std::string Port;
};

}  // namespace config
