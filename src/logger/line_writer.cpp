/*
 * Sends one line through repeated writes until all of it is out, and remembers in cut_ whether the
 * descriptor was left in the middle of a line.
 */
#include "logger/line_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace logger {

int LineWriter::Write(int fd, std::string_view line) {
  std::string joined;
  if (cut_ && !line.empty()) {
    joined.reserve(line.size() + 1);
    joined += '\n';
    joined += line;
    line = joined;
  }
  bool wroteAny = false;
  char last = 0;
  while (!line.empty()) {
    const ssize_t written =
        write_ ? write_(fd, line.data(), line.size()) : ::write(fd, line.data(), line.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      // With nothing written, cut_ keeps its value, so a line break still owed goes out with the
      // next line.
      if (wroteAny) cut_ = last != '\n';
      return error;
    }
    if (written > 0) {
      wroteAny = true;
      last = line[static_cast<std::size_t>(written) - 1];
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
  if (wroteAny) cut_ = last != '\n';
  return 0;
}

}  // namespace logger
