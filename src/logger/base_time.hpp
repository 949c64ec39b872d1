#pragma once

#include <chrono>

namespace logger {

// The clock the log file writer reads for file names and file ages.
struct BaseTime {
  // Whole seconds, minus as many seconds as the local hour (0 to 23) and the
  // local second of the minute: at most 82 seconds behind, never before the
  // start of the local day.
  std::chrono::system_clock::time_point Now() const;
  static std::chrono::system_clock::time_point ReadingAt(std::chrono::system_clock::time_point t);
};

}  // namespace logger
