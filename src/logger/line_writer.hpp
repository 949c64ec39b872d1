#pragma once

#include <string_view>

namespace logger {

// Writes whole lines to a file descriptor, finishing short writes. A write
// that fails part way leaves a cut line behind; the next line then goes out
// with a line break in front, so that it starts on a line of its own instead
// of joining the fragment. Not thread-safe: its owner serialises writes.
class LineWriter {
 public:
  // 0 when the whole line went out, else the errno of the failed write.
  int Write(int fd, std::string_view line);
  // A new destination starts with no cut line.
  void Reset() noexcept { cut_ = false; }

 private:
  bool cut_ = false;
};

}  // namespace logger
