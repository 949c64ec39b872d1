// Standard error and the log output as pipes that are full or cut lines
// short: logging goes on without waiting, and no line joins a fragment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "logger/failure_report.hpp"
#include "logger/logger.hpp"
#include "logger/output.hpp"
#include "support.hpp"

namespace logger {
namespace {

// A pipe whose write end is non-blocking, with a one-page buffer.
struct SmallPipe {
  // Read end first, write end second, as pipe2 fills them.
  int fds[2] = {-1, -1};
  // Just the read end is made non-blocking here, which lets Drain stop at an empty pipe. The write
  // end blocks until WriteEndNonBlocking is called.
  SmallPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  }
  ~SmallPipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void WriteEndNonBlocking() const { ::fcntl(fds[1], F_SETFL, O_NONBLOCK); }
  void Fill() const {
    // These flags belong to the open pipe end and are shared with its duplicates, standard error
    // among them. They are restored so that standard error blocks again during the test.
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    // Small enough to be written whole or not at all, so no gap remains: eight chunks of 512 fill
    // 4096 bytes and the ninth write fails.
    const std::string chunk(512, 'x');
    while (::write(fds[1], chunk.data(), chunk.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  // Returns what is in the pipe now and frees the room; an empty pipe gives an empty string.
  std::string Drain() const {
    std::string out;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
    return out;
  }
};

// Turns each logged line into a failure report, which is what these tests watch.
struct FailingOutput final : Output {
  sys::MaybeError Write(std::string_view) override {
    return sys::Error{"write /var/log/x: no space left on device"};
  }
};

// Standard error replaced by a pipe for one test.
class StderrPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the real standard error reachable, since dup2 closes what the number stood for.
    // TearDown needs it to undo the replacement.
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(pipe_.fds[1], STDERR_FILENO);
  }
  void TearDown() override {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  SmallPipe pipe_;
  int saved_ = -1;
};

TEST_F(StderrPipe, ReportsDroppedWhileFullAreCountedInTheNextOne) {
  const testing::ScopedZone zone("UTC0");
  Logger log(std::make_shared<FailingOutput>(), [] { return testing::Utc(2024, 5, 6); });
  pipe_.Fill();  // and nobody reads it; standard error itself stays blocking
  // 4 * 50 = 200 reports, the count expected below. Several threads show that no drop is lost
  // between them.
  constexpr int kThreads = 4, kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLines; ++i) log.LogNoCaller(Level::kError, "lost");
    });
  }
  for (auto& t : threads) t.join();  // a report that waited would hang here

  // Throws away the filler and makes room, so the next report can go out.
  pipe_.Drain();
  log.LogNoCaller(Level::kError, "lost once more");
  EXPECT_EQ(pipe_.Drain(),
            "Failed to write to log, write /var/log/x: no space left on device\n"
            "time=\"2024-05-06T00:00:00Z\" level=error msg=\"lost once more\"\n"
            "(200 earlier such reports were dropped: standard error was not taking writes)\n");
  // The count was delivered with the report before and starts again from zero, so no third line
  // follows.
  log.LogNoCaller(Level::kError, "and again");
  EXPECT_EQ(pipe_.Drain(),
            "Failed to write to log, write /var/log/x: no space left on device\n"
            "time=\"2024-05-06T00:00:00Z\" level=error msg=\"and again\"\n");
}

TEST_F(StderrPipe, DroppedReportNamesTheFailureOfStandardError) {
  FailureReports reports(STDERR_FILENO);
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ::dup2(full, STDERR_FILENO);
  ::close(full);
  // /dev/full fails each write with "no space left on device", so this report is dropped for a
  // reason other than a full pipe.
  reports.Report("write x: no space left on device", "first\n");
  ::dup2(pipe_.fds[1], STDERR_FILENO);
  // The object kept the descriptor number, which now leads to the pipe again. The note names the
  // failure met by the dropped report.
  reports.Report("write x: no space left on device", "second\n");
  EXPECT_EQ(pipe_.Drain(),
            "Failed to write to log, write x: no space left on device\n"
            "second\n"
            "(1 earlier such report was dropped: write /dev/stderr: no space left on device)\n");
}

TEST_F(StderrPipe, ReportOfALongLineIsCutToOnePieceAndEndsItsLine) {
  FailureReports reports(STDERR_FILENO);
  const std::string line = std::string(6000, 'a') + "\n";
  reports.Report("write x: no space left on device", line);
  const std::string report = pipe_.Drain();
  // The first line takes 57 bytes and the closing newline one, which leaves 4038 of the 6000
  // letters. One piece of this size fits the pipe whole.
  EXPECT_EQ(report.size(), 4096u);
  EXPECT_EQ(report.substr(0, 59), "Failed to write to log, write x: no space left on device\naa");
  EXPECT_EQ(report.back(), '\n');
}

TEST(CutLine, NextLineStartsOnALineOfItsOwn) {
  SmallPipe pipe;
  pipe.WriteEndNonBlocking();
  FdOutput output(pipe.fds[1]);
  const std::string longLine = std::string(6000, 'a') + "\n";
  // The pipe holds 4096 bytes and the line has 6001. The output must report the loss and remember
  // that it stopped in mid-line.
  EXPECT_NE(output.Write(longLine), std::nullopt);  // the pipe took one page of it
  const std::string fragment = pipe.Drain();
  ASSERT_FALSE(fragment.empty());
  ASSERT_LT(fragment.size(), longLine.size());

  EXPECT_EQ(output.Write("next\n"), std::nullopt);
  // The newline in front closes the fragment; without it "next" would be read as the end of the
  // long line.
  EXPECT_EQ(pipe.Drain(), "\nnext\n");
  EXPECT_EQ(output.Write("after\n"), std::nullopt);
  // A line written whole clears that state, so no empty line is added here.
  EXPECT_EQ(pipe.Drain(), "after\n");
}

}  // namespace
}  // namespace logger
