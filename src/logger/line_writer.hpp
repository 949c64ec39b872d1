#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

namespace logger {

// Writes whole lines to a file descriptor, finishing short writes. A write
// that fails part way leaves a cut line behind; the next line then goes out
// with a line break in front, so that it starts on a line of its own instead
// of joining the fragment. Not thread-safe: its owner serialises writes.
class LineWriter {
 public:
  // How bytes reach the descriptor: write(2), or a test's file system.
  using WriteCall = std::function<ssize_t(int fd, const void* data, std::size_t size)>;
  LineWriter() = default;
  explicit LineWriter(WriteCall write) : write_(std::move(write)) {}

  // 0 when the whole line went out, else the errno of the failed write.
  int Write(int fd, std::string_view line);
  // A new destination starts with no cut line.
  void Reset() noexcept { cut_ = false; }

 private:
  WriteCall write_;  // empty: write(2)
  bool cut_ = false;
};

}  // namespace logger
