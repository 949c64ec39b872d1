#include "logger/failure_report.hpp"

#include <limits.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace logger {
namespace {

// The pipes and terminals standard error is usually attached to take this
// much in one piece once they report room.
constexpr std::size_t kAtomicBytes = PIPE_BUF;

}  // namespace

bool WriteWithoutBlocking(int fd, std::string_view text) noexcept {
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
  if (polled != 1 || (ready.revents & POLLOUT) == 0) return false;
  // One call, so that the piece and its newline stay together.
  iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()},
                     {const_cast<char*>(end.data()), end.size()}};
  ssize_t written = 0;
  do {
    written = ::writev(fd, pieces, end.empty() ? 1 : 2);
  } while (written < 0 && errno == EINTR);
  return written > 0;
}

void FailureReports::Report(std::string_view error, std::string_view line) noexcept {
  // A report already being written: this one would have to wait for it.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    dropped_.fetch_add(1);
    return;
  }
  try {
    const std::size_t dropped = dropped_.load();
    std::string report = "Failed to write to log, ";
    report += error;
    report += '\n';
    report += line;
    if (dropped > 0) {
      report += "(" + std::to_string(dropped) + " earlier such report" +
                (dropped == 1 ? " was" : "s were") +
                " dropped: standard error was not taking writes)\n";
    }
    if (WriteWithoutBlocking(fd_, report)) {
      dropped_.fetch_sub(dropped);
    } else {
      dropped_.fetch_add(1);
    }
  } catch (...) {
    dropped_.fetch_add(1);
  }
}

}  // namespace logger
