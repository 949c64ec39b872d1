/*
 * Gives logger tests control over what a logger touches outside itself: where lines go, the
 * directory its files live in, the local time zone, the current time and a file's age. TempDir and
 * ScopedZone change state beyond their own object and undo it in their destructors, so they have
 * to outlive the code under test. The free functions build moments in UTC and read, write, date
 * and split the files.
 */
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "logger/output.hpp"

namespace logger::testing {

using TimePoint = std::chrono::system_clock::time_point;

// Keeps every line it is given.
class CaptureOutput final : public Output {
 public:
  sys::MaybeError Write(std::string_view line) override {
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return std::nullopt;
  }
  // Returns a copy made under the lock, so a test can walk the result while other threads go on
  // writing.
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char name[] = "/tmp/qe_logger_XXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets the process's local zone (a POSIX TZ text needs no zone database).
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    // The old text is copied before setenv runs, since the pointer from getenv need not survive
    // the change.
    if (const char* old = ::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (previous_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", previous_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string previous_;
};

// A moment given in UTC.
inline TimePoint Utc(int year, unsigned month, unsigned day, int hour = 0, int minute = 0,
                     int second = 0) {
  using namespace std::chrono;
  return sys_days(std::chrono::year(year) / month / day) + hours(hour) + minutes(minute) +
         seconds(second);
}

// A clock the test moves by hand.
struct ManualClock {
  // Holding a bare tick count in one atomic lets a test thread call Set while another thread calls
  // Now, without a lock.
  std::atomic<TimePoint::rep> ticks{0};
  void Set(TimePoint t) { ticks = t.time_since_epoch().count(); }
  TimePoint Now() const { return TimePoint(TimePoint::duration(ticks.load())); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline bool Exists(const std::string& path) {
  // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
  // existing.
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

inline void SetModificationTime(const std::string& path, TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec times[2];
  // Access and modification time get the same value: 1.5 s after the epoch becomes tv_sec 1 and
  // tv_nsec 500000000.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns.count() % 1000000000);
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // On a last line without a newline, end is npos and substr cuts the huge length down to what
    // is left. "a\n\nb\n" gives "a", "" and "b", with no empty line for the final newline.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace logger::testing
