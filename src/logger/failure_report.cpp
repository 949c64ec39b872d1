#include "logger/failure_report.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "sys/system_error.hpp"

namespace logger {
namespace {

// The pipes and terminals standard error is usually attached to take this
// much in one piece once they report room.
constexpr std::size_t kAtomicBytes = PIPE_BUF;

// A write to a regular file never waits for a reader: all of it goes out.
int WriteWhole(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

int WriteWithoutBlocking(int fd, std::string_view text) noexcept {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return errno;
  if (S_ISREG(status.st_mode)) return WriteWhole(fd, text);

  std::string_view end;
  if (text.size() > kAtomicBytes) {
    if (text.back() == '\n') end = "\n";
    text = text.substr(0, kAtomicBytes - end.size());
  }
  pollfd ready{fd, POLLOUT, 0};
  int polled = 0;
  do {
    polled = ::poll(&ready, 1, 0);
  } while (polled < 0 && errno == EINTR);
  if (polled < 0) return errno;
  if (polled != 1 || (ready.revents & POLLOUT) == 0) return EAGAIN;
  // One call, so that the piece and its newline stay together.
  iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>(end.data()), end.size()}};
  ssize_t written = 0;
  do {
    written = ::writev(fd, pieces, end.empty() ? 1 : 2);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return errno;
  return written > 0 ? 0 : EAGAIN;
}

std::string FailureReports::DropNote() const {
  std::string note = "(" + std::to_string(dropped_) + " earlier such report" +
                     (dropped_ == 1 ? " was" : "s were") + " dropped: ";
  switch (cause_) {
    case DropCause::kNoRoom:
      note += "standard error was not taking writes";
      break;
    case DropCause::kWriteFailed:
      note += sys::SystemErrorText("write", "/dev/stderr", causeErrno_);
      break;
    case DropCause::kOutOfMemory:
      note += "out of memory";
      break;
  }
  return note + ")\n";
}

void FailureReports::Report(std::string_view error, std::string_view line) noexcept {
  // Waiting here is short: whoever holds the lock writes without blocking.
  const std::lock_guard lock(mutex_);
  try {
    std::string report = "Failed to write to log, ";
    report += error;
    report += '\n';
    report += line;
    if (dropped_ > 0) report += DropNote();
    const int written = WriteWithoutBlocking(fd_, report);
    if (written == 0) {
      dropped_ = 0;
      return;
    }
    cause_ = written == EAGAIN ? DropCause::kNoRoom : DropCause::kWriteFailed;
    causeErrno_ = written;
  } catch (const std::bad_alloc&) {
    cause_ = DropCause::kOutOfMemory;
  }
  ++dropped_;
}

}  // namespace logger
