// A log whose file system fills up while many threads write: every line
// ends up whole in the file or on standard error, none in neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"
#include "support.hpp"

namespace logger {
namespace {

// A file system with room for `capacity` bytes in all: the write that
// reaches the end is cut short, and every later one fails with ENOSPC.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t capacity) : left_(capacity) {}
  LineWriter::WriteCall Writes() {
    return [this](int fd, const void* data, std::size_t size) -> ssize_t {
      const std::size_t room = left_.load();
      if (room == 0) {
        errno = ENOSPC;
        return -1;
      }
      const ssize_t written = ::write(fd, data, std::min(size, room));
      if (written > 0) left_ -= static_cast<std::size_t>(written);
      return written;
    };
  }

 private:
  std::atomic<std::size_t> left_;
};

// Standard error replaced by a regular file, which takes every write.
class StderrFile {
 public:
  explicit StderrFile(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrFile() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
    return testing::ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(FullDisk, EveryLineIsInTheFileOrOnStandardError) {
  testing::TempDir tmp;
  const std::string link = tmp / "logs/quarvel_exporter.log";
  SmallDisk disk(256 << 10);
  RotationOptions options;
  options.linkName = link;
  options.clock = [] { return testing::Utc(2024, 5, 6, 12); };
  options.rotationSize = 64 << 10;  // switches happen after the disk is full too
  options.write = disk.Writes();
  auto created = RotatingWriter::Create(link + ".%Y%m%d%H", std::move(options));
  ASSERT_TRUE(created.writer) << created.error;
  Logger log(created.writer);

  StderrFile stderrFile(tmp / "stderr");
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.LogFormat(Level::kError, "thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string reported = stderrFile.Restore();

  // Whole lines only: a line cut short by the full disk is on standard
  // error in full.
  std::map<std::pair<int, int>, int> seen;
  const auto count = [&seen](const std::string& line) {
    int thread = -1;
    int index = -1;
    int consumed = 0;
    std::sscanf(line.c_str(),
                "time=\"%*[0-9T:+Z-]\" level=error msg=\"thread %d line %d\" func=%*[^ ] "
                "file=\"%*[^\"]\"%n",
                &thread, &index, &consumed);
    if (static_cast<std::size_t>(consumed) == line.size()) ++seen[{thread, index}];
  };
  std::size_t inFiles = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp / "logs")) {
    if (entry.is_symlink()) continue;
    for (const std::string& line : testing::SplitLines(testing::ReadFile(entry.path()))) {
      count(line);
      ++inFiles;
    }
  }
  std::size_t reports = 0;
  for (const std::string& line : testing::SplitLines(reported)) {
    if (line.starts_with("Failed to write to log, ")) {
      ++reports;
    } else if (line.starts_with("time=")) {
      count(line);
    } else {
      ADD_FAILURE() << "on standard error: " << line;
    }
  }
  EXPECT_GT(inFiles, 0u);
  EXPECT_GT(reports, 0u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& [line, times] : seen) {
    EXPECT_EQ(times, 1) << "thread " << line.first << " line " << line.second;
  }
}

}  // namespace
}  // namespace logger
