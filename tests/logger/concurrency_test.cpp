/*
 * Eight threads log through one Logger while another thread keeps switching its output between a
 * rotating writer and an in-memory capture. Once all have finished, the lines from both places are
 * pooled and parsed, and each pair of thread and line number must turn up exactly once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "logger/logger.hpp"
#include "logger/rotating_writer.hpp"
#include "support.hpp"

namespace logger {
namespace {

// Small files so that switches happen while the threads write.
TEST(Concurrency, ManyThreadsWriteOnlyWholeLines) {
  testing::TempDir tmp;
  const std::string link = tmp / "quarvel_exporter.log";
  RotationOptions options;
  options.linkName = link;
  // The clock stands still, so the hour in the file name stays the same and size is what causes
  // the switches.
  options.clock = [] { return testing::Utc(2024, 5, 6, 12); };
  options.rotationSize = 64 * 1024;
  auto created = RotatingWriter::Create(link + ".%Y%m%d%H", std::move(options));
  ASSERT_TRUE(created.writer) << created.error;
  auto writer = created.writer;
  Logger log(writer);

  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) {
        log.LogFormat(Level::kInfo, "thread %d line %d with some padding text", t, i);
      }
    });
  }
  // Swapping outputs while lines are written must neither lose nor tear any.
  auto spare = std::make_shared<testing::CaptureOutput>();
  std::thread swapper([&] {
    for (int i = 0; i < 200; ++i) {
      log.SetOutput(i % 2 == 0 ? std::static_pointer_cast<Output>(spare) : writer);
      std::this_thread::yield();
    }
    // The writers may still be busy when the swapping ends; what they log from here on goes to the
    // files.
    log.SetOutput(writer);
  });
  for (auto& thread : threads) thread.join();
  swapper.join();

  // Read only after the joins, when no line is still on its way. The captured lines lose their
  // last character to compare like the split file lines.
  std::vector<std::string> lines = spare->Lines();
  for (std::string& line : lines) line.pop_back();
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    // The link leads to one of the log files, whose lines would otherwise count twice.
    if (entry.is_symlink()) continue;
    ++files;
    for (std::string& line : testing::SplitLines(testing::ReadFile(entry.path()))) {
      lines.push_back(std::move(line));
    }
  }
  EXPECT_GT(files, 5u);
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    int thread = -1;
    int index = -1;
    // Set by the closing %n only if the whole pattern matched: a torn line leaves it 0, and one
    // with extra text leaves it below the line's size.
    int consumed = 0;
    std::sscanf(line.c_str(),
                "time=\"%*[0-9T:+Z-]\" level=info msg=\"thread %d line %d with some padding "
                "text\" func=%*[^ ] file=\"%*[^\"]\"%n",
                &thread, &index, &consumed);
    ASSERT_EQ(static_cast<std::size_t>(consumed), line.size()) << line;
    EXPECT_TRUE(seen.emplace(thread, index).second) << line;
  }
  // 8 * 1500 = 12000 distinct pairs, so none was lost.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace logger
