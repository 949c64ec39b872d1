#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logger/level.hpp"

namespace logger {

struct Caller {
  std::string function;  // qualified name, e.g. "collector::Exporter::Collect"; may be empty
  std::string file;      // source path as the compiler recorded it
  unsigned line = 0;
};

// One logging event; it becomes exactly one line.
struct Entry {
  Level level = Level::kInfo;
  std::string message;
  std::chrono::system_clock::time_point time;  // whole seconds
  std::optional<Caller> caller;                // none for bridged notes
  // Further key=value fields, written after msg in this order.
  std::vector<std::pair<std::string, std::string>> fields;
};

}  // namespace logger
