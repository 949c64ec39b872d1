#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace logger {

// Writes `text` to `fd` only if that cannot block: when the descriptor has
// no room at once, or another writer is at it, nothing is written. Texts
// longer than a pipe takes in one piece are cut to fit, keeping a final
// newline. True when written.
bool WriteWithoutBlocking(int fd, std::string_view text) noexcept;

// The "Failed to write to log" reports on standard error. Reporting never
// waits: a report that standard error cannot take at once is dropped and
// counted, and the count goes out with the next report that gets through.
class FailureReports {
 public:
  explicit FailureReports(int fd) noexcept : fd_(fd) {}
  // "Failed to write to log, <error>", a newline, then `line` (the lost log
  // line, newline included) when it is not empty, so that the line itself
  // still reaches standard error.
  void Report(std::string_view error, std::string_view line = {}) noexcept;

 private:
  int fd_;
  std::mutex mutex_;
  std::atomic<std::size_t> dropped_{0};
};

}  // namespace logger
