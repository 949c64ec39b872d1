#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace logger {

// Writes `text` to `fd` only if that cannot block. A regular file takes the
// whole text. Anything else (a pipe, a socket, a terminal) gets it only when
// it has room at once, and only as much as such a descriptor takes in one
// piece: a longer text is cut to fit, keeping a final newline. Returns 0
// when written, EAGAIN when there was no room, else the write's errno.
int WriteWithoutBlocking(int fd, std::string_view text) noexcept;

// The "Failed to write to log" reports on standard error. Reporting never
// waits for standard error: a report it cannot take at once is dropped and
// counted, and the count goes out with the next report that gets through,
// with the cause of the last drop. Reports of several threads are written one
// after another, none dropped for another being under way.
class FailureReports {
 public:
  explicit FailureReports(int fd) noexcept : fd_(fd) {}
  // "Failed to write to log, <error>", a newline, then `line` (the lost log
  // line, newline included) when it is not empty, so that the line itself
  // still reaches standard error.
  void Report(std::string_view error, std::string_view line = {}) noexcept;

 private:
  // What made the last report fail.
  enum class DropCause { kNoRoom, kWriteFailed, kOutOfMemory };
  std::string DropNote() const;

  int fd_;
  std::mutex mutex_;  // held only while one report is written, which never blocks
  std::size_t dropped_ = 0;
  DropCause cause_ = DropCause::kNoRoom;
  int causeErrno_ = 0;
};

}  // namespace logger
