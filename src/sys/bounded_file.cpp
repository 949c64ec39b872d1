/*
 * Loads a file in chunks of up to 16 KiB, checking the running total instead of asking for the
 * size beforehand.
 */
#include "sys/bounded_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "sys/system_error.hpp"

namespace sys {

Result<std::string> ReadBoundedFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{SystemErrorText("open", path, errno)};
  std::string content;
  std::array<char, 16384> chunk;
  while (true) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int readError = errno;
      ::close(fd);
      return Error{SystemErrorText("read", path, readError)};
    }
    if (got == 0) break;
    // Checked before appending: with a limit of 20000, a 16384-byte chunk followed by 3616 bytes
    // passes, and one byte more is refused.
    if (content.size() + static_cast<std::size_t>(got) > limit) {
      ::close(fd);
      return Error{"read " + path + ": larger than " + std::to_string(limit) + " bytes"};
    }
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

}  // namespace sys
