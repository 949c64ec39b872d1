#pragma once

#include <memory>
#include <string_view>

#include "logger/line_writer.hpp"
#include "sys/error.hpp"

namespace logger {

// Where finished lines go. Write receives one whole line (newline included) and
// must hand it on in a single write; it returns the error when the line could not
// be taken.
struct Output {
  virtual ~Output() = default;
  virtual sys::MaybeError Write(std::string_view line) = 0;
  // Work a write left behind that need not hold up other lines, such as the
  // removal of old files. The logger runs it on the writing thread once its
  // lock is free.
  virtual bool HasPendingWork() const noexcept { return false; }
  virtual void RunPendingWork() noexcept {}
};

// Writes each line to a file descriptor (standard error by default), which is
// where lines go until the log file writer is in place.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) noexcept : fd_(fd) {}
  sys::MaybeError Write(std::string_view line) override;

 private:
  int fd_;
  LineWriter writer_;
};

std::shared_ptr<Output> StderrOutput();

}  // namespace logger
