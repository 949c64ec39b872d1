#include "logger/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "sys/system_error.hpp"

namespace logger {

sys::MaybeError FdOutput::Write(std::string_view line) {
  // A short write only happens on pipes near their capacity; finishing the line
  // keeps it whole for the reader.
  if (const int error = writer_.Write(fd_, line); error != 0) {
    return sys::Error{sys::SystemErrorText("write", fd_ == 2 ? "/dev/stderr" : "fd", error)};
  }
  return std::nullopt;
}

std::shared_ptr<Output> StderrOutput() { return std::make_shared<FdOutput>(STDERR_FILENO); }

}  // namespace logger
