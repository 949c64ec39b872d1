/*
 * Appends log lines to a file named from a pattern and the clock, and moves to another file when
 * that name changes or the file reaches its size limit. Create splits the pattern once into
 * segments and a glob pattern; Write then builds the name for the present moment, checks the open
 * file, switches if needed and appends the line. A switch opens the new file first, then renews
 * the link, picks out expired files and closes the old descriptor. Expired files are queued under
 * removalMutex_ and deleted by RunPendingWork, which does not take mutex_.
 */
#include "logger/rotating_writer.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>

#include "logger/failure_report.hpp"
#include "sys/make_file.hpp"
#include "sys/system_error.hpp"
#include "text/quote.hpp"

namespace logger {

namespace {

// A percent sign before one of these counts as a conversion; before another character, or at the
// end of the pattern, it stays literal text.
bool IsConversionChar(char c) {
  return c == '%' || c == '+' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Keep this list in step with the switch in BaseNameAt, which adds nothing to the name for a
// conversion it does not know.
bool IsSupportedConversion(char c) {
  switch (c) {
    case 'Y':
    case 'm':
    case 'd':
    case 'H':
    case 'M':
    case 'S':
    case 'y':
    case 'j':
    case '%':
      return true;
    default:
      return false;
  }
}

// Pads but does not cut: 7 at width 3 gives "007", 1234 at width 2 stays "1234".
void AppendPadded(std::string& out, int value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) {
    out.append(static_cast<std::size_t>(width) - digits.size(), '0');
  }
  out += digits;
}

// "app.log" gives ".", "/app.log" gives "/" and "logs/app.log" gives "logs".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::chrono::system_clock::time_point ModificationTime(const struct stat& status) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(status.st_mtim.tv_sec) +
          std::chrono::nanoseconds(status.st_mtim.tv_nsec)));
}

// Called with the logger's lock held: a report standard error cannot take
// at once is dropped rather than waited for.
void WriteToStderr(const std::string& message) { WriteWithoutBlocking(STDERR_FILENO, message); }

}  // namespace

RotatingWriter::Created RotatingWriter::Create(std::string pattern, RotationOptions options) {
  if (!options.clock) return {nullptr, "a clock is required"};
  // BaseNameAt takes a remainder by this value, so zero must not get through.
  if (options.rotationTime <= std::chrono::seconds(0)) return {nullptr, "invalid rotation time"};
  if (options.rotationSize <= 0) return {nullptr, "invalid rotation size"};

  std::vector<Segment> segments;
  std::string removal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && IsConversionChar(pattern[i + 1])) {
      const char conversion = pattern[++i];
      if (!IsSupportedConversion(conversion)) {
        return {nullptr, std::string("unsupported conversion %") + conversion + " in pattern " +
                             text::Quote(pattern)};
      }
      segments.push_back({conversion, {}});
      // Adjacent conversions share one star: "app.%Y%m.log" gives the segments "app.", Y, m and
      // ".log", and the removal pattern "app.*.log".
      if (removal.empty() || removal.back() != '*') removal += '*';
      continue;
    }
    // Conversion 0 marks literal text; neighbouring plain characters gather in one such segment.
    if (segments.empty() || segments.back().conversion != 0) segments.push_back({0, {}});
    segments.back().literal += c;
    if (c != '*' || removal.empty() || removal.back() != '*') removal += c;
  }
  return {std::shared_ptr<RotatingWriter>(new RotatingWriter(
              std::move(pattern), std::move(segments), std::move(removal), std::move(options))),
          {}};
}

// The line writer reads options_.write, as the parameter has been moved from by then; options_
// must therefore be declared before lineWriter_.
RotatingWriter::RotatingWriter(std::string pattern, std::vector<Segment> segments,
                               std::string removalPattern, RotationOptions options)
    : pattern_(std::move(pattern)),
      segments_(std::move(segments)),
      removalPattern_(std::move(removalPattern)),
      options_(std::move(options)),
      lineWriter_(options_.write) {}

RotatingWriter::~RotatingWriter() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingWriter::CurrentFileName() const {
  const std::lock_guard lock(mutex_);
  return currentFileName_;
}

bool RotatingWriter::HasPendingWork() const noexcept { return removalsPending_.load(); }

void RotatingWriter::RunPendingWork() noexcept {
  std::vector<std::string> paths;
  {
    const std::lock_guard lock(removalMutex_);
    // The list is taken and the flag cleared under one lock, so files queued afterwards set the
    // flag again and wait for the next call. Deleting happens outside the lock.
    paths.swap(removals_);
    removalsPending_ = false;
  }
  for (const std::string& path : paths) std::remove(path.c_str());
}

std::string RotatingWriter::BaseNameAt(std::chrono::system_clock::time_point reading) const {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(reading));
  std::tm local{};
  localtime_r(&seconds, &local);
  // Cut the local time of day, not the instant, so a day with a clock change
  // still gets its own date.
  const long rotation = static_cast<long>(options_.rotationTime.count());
  // With a rotation of 3600 seconds, 14:37:25 is second 52645 of the day; the remainder 2245 comes
  // off, leaving 50400, or 14:00:00. Intervals count from local midnight, and one of a day or
  // longer gives midnight.
  long ofDay = local.tm_hour * 3600L + local.tm_min * 60L + local.tm_sec;
  if (rotation < 86400)
    ofDay -= ofDay % rotation;
  else
    ofDay = 0;
  local.tm_hour = static_cast<int>(ofDay / 3600);
  local.tm_min = static_cast<int>(ofDay / 60 % 60);
  local.tm_sec = static_cast<int>(ofDay % 60);

  std::string name;
  name.reserve(pattern_.size() + 8);
  for (const Segment& segment : segments_) {
    switch (segment.conversion) {
      case 0:
        name += segment.literal;
        break;
      case 'Y':
        AppendPadded(name, local.tm_year + 1900, 4);
        break;
      case 'y':
        AppendPadded(name, (local.tm_year + 1900) % 100, 2);
        break;
      case 'm':
        AppendPadded(name, local.tm_mon + 1, 2);
        break;
      case 'd':
        AppendPadded(name, local.tm_mday, 2);
        break;
      case 'j':
        AppendPadded(name, local.tm_yday + 1, 3);
        break;
      case 'H':
        AppendPadded(name, local.tm_hour, 2);
        break;
      case 'M':
        AppendPadded(name, local.tm_min, 2);
        break;
      case 'S':
        AppendPadded(name, local.tm_sec, 2);
        break;
      case '%':
        name += '%';
        break;
    }
  }
  return name;
}

sys::MaybeError RotatingWriter::Write(std::string_view line) {
  const std::lock_guard lock(mutex_);
  const auto reading = options_.clock();
  const std::string baseName = BaseNameAt(reading);

  // Looked up by name and compared with the open file: a file that someone
  // removed, renamed or replaced no longer takes lines that nobody would
  // find, and the size counted is always that of the file being written.
  bool present = false;
  bool full = false;
  if (fd_ >= 0) {
    struct stat status {};
    present = ::stat(currentFileName_.c_str(), &status) == 0 && status.st_dev == device_ &&
              status.st_ino == inode_;
    // Checked before the line is added, so a file can pass the limit by its last line: with a
    // limit of 100, a file of 99 bytes still takes a line of 50.
    full = present && status.st_size >= options_.rotationSize;
  }

  int generation = 0;
  bool search = false;
  std::string newName;
  // currentBaseName_ holds the name without a generation suffix, so it still matches after a
  // switch caused by size alone.
  if (baseName == currentBaseName_) {
    if (present && !full) return WriteCurrent(line);
    if (full) {
      // After "app.log" (generation 0) fills up, the search starts at "app.log.1" and goes on to
      // "app.log.2" if that name is taken.
      generation = generation_ + 1;
      search = true;
    } else {
      // Gone from its name: the same name is opened anew.
      generation = generation_;
      newName = currentFileName_;
    }
  } else {
    // A new interval opens its base name directly and appends if the file exists. If the previous
    // file was also full, the search looks for an unused name instead, starting with the base
    // name.
    search = full;
    newName = baseName;
  }
  if (search) {
    while (true) {
      newName = generation == 0 ? baseName : baseName + "." + std::to_string(generation);
      struct stat status {};
      if (::stat(newName.c_str(), &status) != 0) break;
      ++generation;
    }
  }

  // fd_ and the current names stay as they are until this succeeds, so after a failure the next
  // line tries the switch again.
  sys::Result<int> opened = OpenFile(newName);
  if (auto* error = std::get_if<sys::Error>(&opened)) {
    // The line is kept in the file already open, as long as that file still
    // has a name: a file that was deleted would take it out of reach.
    struct stat open {};
    if (fd_ < 0 || ::fstat(fd_, &open) != 0 || open.st_nlink == 0) return std::move(*error);
    // Reported once per run of failures; the next successful open arms the report again.
    if (!switchFailureReported_) {
      switchFailureReported_ = true;
      WriteToStderr("failed to switch log file: " + error->text + "; lines go on into " +
                    currentFileName_ + " until a new file can be opened\n");
    }
    return WriteCurrent(line);
  }
  switchFailureReported_ = false;
  // A failed link or an existing lock file does not stop the switch; the line still goes to the
  // new file.
  if (auto error = LinkAndRemove(newName, reading)) {
    WriteToStderr("failed to rotate: " + error->text + "\n");
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = std::get<int>(opened);
  // A cut line belongs to the old file; without the reset the new one could begin with an empty
  // line.
  lineWriter_.Reset();
  currentBaseName_ = baseName;
  currentFileName_ = std::move(newName);
  generation_ = generation;
  return WriteCurrent(line);
}

sys::Result<int> RotatingWriter::OpenFile(const std::string& name) {
  const std::string directory = DirectoryOf(name);
  if (auto error = sys::MakeDirectories(directory, 0755)) {
    return sys::Error{"failed to acquire target file: failed to create directory " + directory +
                      ": " + error->text};
  }
  // O_APPEND continues an existing file rather than overwriting it.
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  struct stat status {};
  if (fd < 0 || ::fstat(fd, &status) != 0) {
    // Saved before close, which may change errno.
    const int openError = errno;
    if (fd >= 0) ::close(fd);
    return sys::Error{"failed to acquire target file: failed to open file " + pattern_ + ": " +
                      sys::SystemErrorText("open", name, openError)};
  }
  // Taken from the descriptor, not the name, so they identify the file really opened. Write
  // compares them with what the name leads to on the next line.
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return fd;
}

sys::MaybeError RotatingWriter::WriteCurrent(std::string_view line) {
  if (const int error = lineWriter_.Write(fd_, line); error != 0) {
    return sys::Error{sys::SystemErrorText("write", currentFileName_, error)};
  }
  return std::nullopt;
}

sys::MaybeError RotatingWriter::LinkAndRemove(const std::string& newName,
                                              std::chrono::system_clock::time_point reading) {
  // The lock file keeps a second writer, here or in another process, out of
  // the link step for the same file; it fails instead of waiting.
  const std::string lockName = newName + "_lock";
  const int lockFd = ::open(lockName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (lockFd < 0) return sys::Error{sys::SystemErrorText("open", lockName, errno)};

  auto error = MakeLink(newName);
  // Old files are looked for only once the link points to the new file.
  if (!error) RemoveOldFiles(reading);
  ::close(lockFd);
  ::unlink(lockName.c_str());
  return error;
}

sys::MaybeError RotatingWriter::MakeLink(const std::string& newName) {
  namespace fs = std::filesystem;
  const std::string& linkName = options_.linkName;
  const std::string linkDirectory = DirectoryOf(linkName);
  // The link stores a path relative to its own directory: for "/logs/a/app.log" and the link
  // "/logs/app" that is "a/app.log". The result is empty when one path is absolute and the other
  // relative.
  const fs::path target = fs::path(newName).lexically_normal().lexically_relative(
      fs::path(linkDirectory).lexically_normal());
  if (target.empty()) {
    return sys::Error{"failed to evaluate relative path from " + text::Quote(DirectoryOf(newName)) +
                      " to " + text::Quote(linkName) + ": can't make " + newName + " relative to " +
                      linkDirectory};
  }
  // Built under a temporary name and then renamed, so an existing link is replaced in one step
  // with no moment without it. The rename needs both names on one file system.
  const std::string temporary = newName + "_symlink";
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    return sys::Error{"failed to create new symlink: " +
                      sys::SystemErrorText("symlink", target.string() + " " + temporary, errno)};
  }
  struct stat status {};
  if (::stat(linkDirectory.c_str(), &status) != 0) {
    if (auto mkdirError = sys::MakeDirectories(linkDirectory, 0755)) {
      return sys::Error{"failed to create directory " + linkDirectory + ": " + mkdirError->text};
    }
  }
  if (::rename(temporary.c_str(), linkName.c_str()) != 0) {
    return sys::Error{"failed to rename new symlink: " +
                      sys::SystemErrorText("rename", temporary + " " + linkName, errno)};
  }
  return std::nullopt;
}

void RotatingWriter::RemoveOldFiles(std::chrono::system_clock::time_point reading) {
  const auto cutoff = reading - options_.maxAge;
  glob_t found{};
  // GLOB_PERIOD: "*" also matches a leading dot, like the link's own name may have.
  if (::glob(removalPattern_.c_str(), GLOB_PERIOD | GLOB_NOSORT, nullptr, &found) != 0) {
    ::globfree(&found);
    return;
  }
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < found.gl_pathc; ++i) {
    const std::string path = found.gl_pathv[i];
    // Lock files and temporary links belong to a switch under way, here or in another process.
    if (EndsWith(path, "_lock") || EndsWith(path, "_symlink")) continue;
    struct stat followed {};
    struct stat own {};
    // Skips what has vanished since the glob, and links whose target is gone.
    if (::stat(path.c_str(), &followed) != 0 || ::lstat(path.c_str(), &own) != 0) continue;
    // stat follows links, so a link that matches the pattern is judged by the age of the file it
    // leads to.
    if (ModificationTime(followed) > cutoff) continue;
    chosen.push_back(path);
  }
  ::globfree(&found);
  if (chosen.empty()) return;
  // Removed later, without the writer's or the logger's lock, so that
  // removing never delays the lines of other threads.
  const std::lock_guard lock(removalMutex_);
  // Write already holds mutex_ here, so the order is mutex_ and then removalMutex_; taking them
  // the other way round elsewhere could deadlock.
  removals_.insert(removals_.end(), std::make_move_iterator(chosen.begin()),
                   std::make_move_iterator(chosen.end()));
  removalsPending_ = true;
}

}  // namespace logger
