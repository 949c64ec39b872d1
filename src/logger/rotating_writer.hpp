#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logger/line_writer.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"

namespace logger {

struct RotationOptions {
  std::string linkName;                      // symbolic link to the file being written
  std::chrono::seconds rotationTime{86400};  // the clock reading is cut down to a multiple of this
  Clock clock;                               // file names and file ages
  std::chrono::seconds maxAge{std::chrono::hours(240)};
  std::int64_t rotationSize = 104857600;  // a file this large takes no more lines
  // How lines go into the open file; empty for write(2).
  LineWriter::WriteCall write;
};

// Dated log files: one per rotation period named by a strftime-style pattern,
// a further generation (".1", ".2", ...) when the current file is full, a link
// that follows the current file, and removal of files older than the maximum
// age. All of it happens when a line is written.
//
// No line is given up while a file can take it. A current file that was
// removed, renamed or replaced at its name is opened anew there (its
// directory made again if need be) at the next line, so the size limit
// holds for every file written. When a new file cannot be opened, lines go
// on into the open file, once reported on standard error, until one can;
// only a line that no file with a name can take fails.
//
// Old files chosen at a switch are removed by the thread that wrote the
// switching line, once the logger's lock is free (RunPendingWork).
class RotatingWriter final : public Output {
 public:
  struct Created {
    std::shared_ptr<RotatingWriter> writer;
    std::string error;  // set when writer is null
  };
  // Pattern conversions: %Y %m %d %H %M %S %y %j and %%. Opens nothing yet.
  static Created Create(std::string pattern, RotationOptions options);

  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  sys::MaybeError Write(std::string_view line) override;

  // The pattern with each conversion turned into "*": which entries are old log files.
  const std::string& RemovalPattern() const noexcept { return removalPattern_; }
  std::string CurrentFileName() const;

  bool HasPendingWork() const noexcept override;
  // Removes the old files that the switches so far chose, ignoring failures.
  void RunPendingWork() noexcept override;

  struct Segment {
    char conversion = 0;  // 0: literal text
    std::string literal;
  };

 private:
  RotatingWriter(std::string pattern, std::vector<Segment> segments, std::string removalPattern,
                 RotationOptions options);

  std::string BaseNameAt(std::chrono::system_clock::time_point reading) const;
  sys::MaybeError WriteCurrent(std::string_view line);
  // Makes the file's directory and opens the file for appending; on success
  // returns its descriptor, and device_ and inode_ name it.
  sys::Result<int> OpenFile(const std::string& name);
  sys::MaybeError LinkAndRemove(const std::string& newName,
                                std::chrono::system_clock::time_point reading);
  sys::MaybeError MakeLink(const std::string& newName);
  void RemoveOldFiles(std::chrono::system_clock::time_point reading);

  const std::string pattern_;
  const std::vector<Segment> segments_;
  const std::string removalPattern_;
  const RotationOptions options_;

  std::mutex removalMutex_;
  std::vector<std::string> removals_;  // chosen, not removed yet
  std::atomic<bool> removalsPending_ = false;

  mutable std::mutex mutex_;
  std::string currentBaseName_;
  std::string currentFileName_;
  int generation_ = 0;
  int fd_ = -1;
  dev_t device_ = 0;  // of the file behind fd_
  ino_t inode_ = 0;
  // A failed switch is reported once, until a new file opens again.
  bool switchFailureReported_ = false;
  LineWriter lineWriter_;
};

}  // namespace logger
