#include "logger/output.hpp"

#include <unistd.h>

#include <cerrno>

#include "sys/system_error.hpp"

namespace logger {

sys::MaybeError FdOutput::Write(std::string_view line) {
  // A short write only happens on pipes near their capacity; finishing the line
  // keeps it whole for the reader.
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return sys::Error{sys::SystemErrorText("write", fd_ == 2 ? "/dev/stderr" : "fd", errno)};
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  return std::nullopt;
}

std::shared_ptr<Output> StderrOutput() { return std::make_shared<FdOutput>(STDERR_FILENO); }

}  // namespace logger
