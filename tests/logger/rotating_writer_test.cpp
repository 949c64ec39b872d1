/*
 * Drives RotatingWriter against real files in a temporary directory, with a clock set by hand and
 * UTC as the fixture's zone, so expected file names can be written out in full. A typical test
 * gets a writer from the fixture, calls Write, then compares directory entries, file contents and
 * the target of the link. Files reach the size limit by being stretched between two writes, and a
 * new day comes from setting the clock between them. Removal of old files is a separate step after
 * Write: RunPendingWork does it here, or a Logger wrapped around the writer.
 */
#include "logger/rotating_writer.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>

#include "logger/base_time.hpp"
#include "support.hpp"

namespace logger {
namespace {

using testing::Exists;
using ::testing::HasSubstr;
using testing::ManualClock;
using testing::ReadFile;
using testing::SetModificationTime;
using ::testing::StartsWith;
using testing::TempDir;
using testing::TimePoint;
using testing::Utc;
using testing::WriteFile;

// 100 * 1024 * 1024 bytes. The size is judged before a line is written: a file of kLimit - 1 bytes
// still takes the line and may end above the limit, while at kLimit the line goes to another file.
constexpr std::int64_t kLimit = 104857600;

// Reads the link itself without following it, so a regular file or a missing name gives "<no
// link>" and a dangling link still gives its target.
std::string LinkTarget(const std::string& path) {
  char buffer[512] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it. A target
  // longer than 511 bytes would come back cut.
  if (::readlink(path.c_str(), buffer, sizeof buffer - 1) < 0) return "<no link>";
  return buffer;
}

// The file must exist already, since truncate does not create it. Its bytes stay and the added
// range reads as zeros. A failed ASSERT here leaves just this helper, and the calling test runs
// on.
void Grow(const std::string& path, off_t size) {
  // Sparse: the size counts, the blocks do not.
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

// Includes each entry whatever its kind, so comparing the whole list also shows that no lock file
// or temporary link was left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives no particular order; sorting makes the lists comparable.
  std::sort(names.begin(), names.end());
  return names;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mask belongs to the whole process and decides the mode of new files. It is pinned for
    // the 0644 check and put back in TearDown for the tests that follow.
    previousMask_ = ::umask(022);
    // An afternoon time, while the file names the tests expect end in hour 00: within a day the
    // hour in the name does not follow the clock.
    clock_.Set(Utc(2024, 5, 6, 13, 44, 47));
  }
  void TearDown() override { ::umask(previousMask_); }

  std::shared_ptr<RotatingWriter> MakeWriter(const std::string& link) {
    RotationOptions options;
    options.linkName = link;
    // Reads the fixture's clock at the time of the call, so a later clock_.Set reaches writers
    // that exist already. The captured pointer ties the writer to the life of the fixture.
    options.clock = [this] { return clock_.Now(); };
    auto created = RotatingWriter::Create(link + ".%Y%m%d%H", std::move(options));
    // On refusal the reason lands in the test output and the caller receives a null pointer.
    EXPECT_TRUE(created.writer) << created.error;
    return created.writer;
  }
  std::shared_ptr<RotatingWriter> MakeWriter() { return MakeWriter(link_); }

  std::string Dated(const std::string& suffix) const { return link_ + "." + suffix; }

  // Makes local time equal to UTC, so the Utc values given to the clock carry over to the names
  // unchanged.
  testing::ScopedZone zone_{"UTC0"};
  TempDir tmp_;
  // Built from tmp_, which therefore has to be declared before it: members are initialized in
  // declaration order.
  std::string link_ = tmp_ / "quarvel_exporter.log";
  ManualClock clock_;
  mode_t previousMask_ = 0;
};

TEST_F(RotatingWriterTest, FirstLineMakesTheDatedFileAndTheLink) {
  WriteFile(link_, "");  // what the log path preparation leaves behind
  auto writer = MakeWriter();
  EXPECT_EQ(writer->RemovalPattern(), link_ + ".*");
  // Creating the writer opens no dated file yet; the first Write does that.
  EXPECT_EQ(Entries(tmp_.path()), std::vector<std::string>{"quarvel_exporter.log"});

  EXPECT_EQ(writer->Write("one\n"), std::nullopt);
  EXPECT_EQ(writer->Write("two\n"), std::nullopt);
  EXPECT_EQ(ReadFile(Dated("2024050600")), "one\ntwo\n");
  // The target is a bare file name, which resolves from the link's own directory.
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050600");
  EXPECT_EQ(ReadFile(link_), "one\ntwo\n");
  EXPECT_EQ(Entries(tmp_.path()),
            (std::vector<std::string>{"quarvel_exporter.log", "quarvel_exporter.log.2024050600"}));
  struct stat status {};
  ASSERT_EQ(::stat(Dated("2024050600").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(RotatingWriterTest, DatedFileIsMadeInAMissingDirectory) {
  const std::string link = tmp_ / "new/sub/quarvel_exporter.log";
  // The temporary directory holds neither new nor new/sub at this point; both must exist by the
  // time the line is written.
  auto writer = MakeWriter(link);
  EXPECT_EQ(writer->Write("x\n"), std::nullopt);
  EXPECT_EQ(ReadFile(link + ".2024050600"), "x\n");
  EXPECT_EQ(LinkTarget(link), "quarvel_exporter.log.2024050600");
}

TEST_F(RotatingWriterTest, LaterRunOfTheDayAppendsEvenToAFullFileThenMovesOn) {
  WriteFile(Dated("2024050600"), "earlier\n");
  // Keeps the 8 bytes of the earlier run at the start and puts the file 10 bytes over the limit
  // before the writer exists.
  Grow(Dated("2024050600"), kLimit + 10);
  auto writer = MakeWriter();
  EXPECT_EQ(writer->Write("first\n"), std::nullopt);
  struct stat status {};
  ASSERT_EQ(::stat(Dated("2024050600").c_str(), &status), 0);
  // The first line of a new writer is appended without regard to the limit; "first\n" adds the 6
  // bytes.
  EXPECT_EQ(status.st_size, kLimit + 10 + 6);

  // From the second line on the size counts, so the same file is now too full and generation .1 is
  // started.
  EXPECT_EQ(writer->Write("second\n"), std::nullopt);
  EXPECT_EQ(ReadFile(Dated("2024050600.1")), "second\n");
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050600.1");
}

TEST_F(RotatingWriterTest, FullFileMovesToTheNextFreeGeneration) {
  auto writer = MakeWriter();
  ASSERT_EQ(writer->Write("a\n"), std::nullopt);
  // One byte short of the limit. The two bytes of "b\n" take the file to kLimit + 1, which matters
  // just for the line after it.
  Grow(Dated("2024050600"), kLimit - 1);
  ASSERT_EQ(writer->Write("b\n"), std::nullopt);  // below the limit before this line
  EXPECT_EQ(writer->CurrentFileName(), Dated("2024050600"));

  ASSERT_EQ(writer->Write("c\n"), std::nullopt);
  EXPECT_EQ(ReadFile(Dated("2024050600.1")), "c\n");
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050600.1");

  Grow(Dated("2024050600.1"), kLimit);
  // Generation .2 is taken by a file the writer did not make. It has to be passed over untouched,
  // so the next line lands in .3.
  WriteFile(Dated("2024050600.2"), "someone else\n");
  ASSERT_EQ(writer->Write("d\n"), std::nullopt);
  EXPECT_EQ(ReadFile(Dated("2024050600.3")), "d\n");
  EXPECT_EQ(ReadFile(Dated("2024050600.2")), "someone else\n");
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050600.3");
}

TEST_F(RotatingWriterTest, DayChangeChoosesTheNewDaysFile) {
  struct Case {
    const char* name;
    bool currentFull;
    // Neither flag alone leads to a generation number. A current file below the limit makes the
    // writer append to the new day's file if there is one; a full one makes it look for a free
    // name, and the plain dated name is the first candidate. Just full and taken together give .1.
    bool newDayBaseExists;
    const char* expected;
  } const cases[] = {
      {"below limit, free", false, false, "2024050700"},
      {"below limit, base exists: appended", false, true, "2024050700"},
      {"full, free", true, false, "2024050700"},
      {"full, base exists: next generation", true, true, "2024050700.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A directory per case keeps the files of one case from counting as taken names in the next.
    TempDir dir;
    const std::string link = dir / "quarvel_exporter.log";
    // The clock has to go back as well, because the case before left it on the new day.
    clock_.Set(Utc(2024, 5, 6, 23, 59, 59));
    auto writer = MakeWriter(link);
    ASSERT_EQ(writer->Write("old day\n"), std::nullopt);
    EXPECT_EQ(writer->CurrentFileName(), link + ".2024050600");
    // Done after the first write, so the next Write meets the full file and the new day at once.
    if (c.currentFull) Grow(link + ".2024050600", kLimit);
    if (c.newDayBaseExists) WriteFile(link + ".2024050700", "before\n");

    clock_.Set(Utc(2024, 5, 7, 0, 0, 0));
    ASSERT_EQ(writer->Write("new day\n"), std::nullopt);
    const std::string expected = link + "." + c.expected;
    EXPECT_EQ(writer->CurrentFileName(), expected);
    // In the appending case "before\n" stands ahead of the line, so just the end is compared.
    EXPECT_THAT(ReadFile(expected), ::testing::EndsWith("new day\n"));
    EXPECT_EQ(LinkTarget(link), std::string("quarvel_exporter.log.") + c.expected);
  }
}

TEST_F(RotatingWriterTest, ClockReadingStaysWithinTheLocalDay) {
  struct Case {
    const char* zone;
    TimePoint at;
    TimePoint reading;
  } const cases[] = {
      {"UTC0", Utc(2024, 5, 6, 13, 45, 12), Utc(2024, 5, 6, 13, 44, 47)},
      {"UTC0", Utc(2024, 5, 6, 0, 0, 30), Utc(2024, 5, 6, 0, 0, 0)},
      {"UTC0", Utc(2024, 5, 6, 23, 59, 59) + std::chrono::milliseconds(900),
       Utc(2024, 5, 6, 23, 58, 37)},
      // 00:00:30 local in a zone eight hours ahead.
      {"CST-8", Utc(2024, 5, 5, 16, 0, 30), Utc(2024, 5, 5, 16, 0, 0)},
  };
  for (const Case& c : cases) {
    // Overrides the fixture's zone for one case. Readings lie behind the given time, by 25 seconds
    // in the first case and 82.9 in the third, but stop at local midnight: 30 seconds after it the
    // reading is midnight itself. The zone eight hours ahead has its midnight at 16:00 UTC, which
    // shows that the local day counts and not the UTC one.
    const testing::ScopedZone zone(c.zone);
    EXPECT_EQ(BaseTime::ReadingAt(c.at), c.reading);
  }
}

TEST_F(RotatingWriterTest, SwitchRemovesEntriesTenDaysOldOrMore) {
  const TimePoint now = clock_.Now();
  using std::chrono::hours;
  struct Old {
    const char* name;
    TimePoint modified;
    // Age comes from the modification time and not from the date in the name, so the undated .old
    // entry goes too. The bound is inclusive: exactly 240 hours is removed, 216 hours is kept.
    // Names ending in _lock or _symlink stay at whatever age, and other.log lies outside the
    // link's pattern.
    bool removed;
  } const entries[] = {
      {"quarvel_exporter.log.2024042500", now - hours(24 * 11), true},
      {"quarvel_exporter.log.2024042600", now - hours(240), true},
      {"quarvel_exporter.log.2024042700", now - hours(24 * 9), false},
      {"quarvel_exporter.log.old", now - hours(24 * 11), true},
      {"quarvel_exporter.log.2024042500_lock", now - hours(24 * 30), false},
      {"quarvel_exporter.log.2024042500.1_symlink", now - hours(24 * 30), false},
      {"other.log.2024042500", now - hours(24 * 30), false},
  };
  for (const Old& e : entries) {
    WriteFile(tmp_ / e.name, "x");
    // Has to follow WriteFile, since writing sets the modification time to the present.
    SetModificationTime(tmp_ / e.name, e.modified);
  }
  auto writer = MakeWriter();
  ASSERT_EQ(writer->Write("line\n"), std::nullopt);
  // The first line of a new writer counts as a switch. Write just leaves the removal pending, and
  // this call carries it out.
  writer->RunPendingWork();
  for (const Old& e : entries) EXPECT_EQ(Exists(tmp_ / e.name), !e.removed) << e.name;
  EXPECT_TRUE(Exists(Dated("2024050600")));

  // Only a switch removes: an entry that ages meanwhile stays until the next one.
  SetModificationTime(tmp_ / "quarvel_exporter.log.2024042700", now - hours(24 * 12));
  // Goes into the file already open, so RunPendingWork finds no removal to do although the entry
  // is now 12 days old.
  ASSERT_EQ(writer->Write("same file\n"), std::nullopt);
  writer->RunPendingWork();
  EXPECT_TRUE(Exists(tmp_ / "quarvel_exporter.log.2024042700"));
}

// The line that switches files removes the old ones before its logging call
// returns, on its own thread and once the logger's lock is free.
TEST_F(RotatingWriterTest, OldFilesAreGoneWhenTheSwitchingLineReturns) {
  WriteFile(Dated("2024042000"), "old");
  SetModificationTime(Dated("2024042000"), clock_.Now() - std::chrono::hours(24 * 16));
  auto writer = MakeWriter();
  Logger log(writer);
  // RunPendingWork is not called in this test: the Logger has to do it before LogNoCaller returns.
  log.LogNoCaller(Level::kError, "switch");
  EXPECT_FALSE(Exists(Dated("2024042000")));
  EXPECT_FALSE(writer->HasPendingWork());
}

TEST_F(RotatingWriterTest, LockFilePresentReportsButStillSwitches) {
  WriteFile(link_, "");
  // Takes the lock name that belongs to the file about to be opened, so the work done under the
  // lock, renewing the link and removing old files, is skipped. Opening the dated file does not
  // depend on it.
  WriteFile(Dated("2024050600_lock"), "");
  WriteFile(Dated("2024042000"), "old");
  SetModificationTime(Dated("2024042000"), clock_.Now() - std::chrono::hours(24 * 16));
  auto writer = MakeWriter();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(writer->Write("line\n"), std::nullopt);
  writer->RunPendingWork();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to rotate: open " + Dated("2024050600_lock") + ": file exists\n");
  EXPECT_EQ(ReadFile(Dated("2024050600")), "line\n");
  EXPECT_EQ(LinkTarget(link_), "<no link>");  // still the empty file
  // Sixteen days old and still there: without the lock no removal was left pending.
  EXPECT_TRUE(Exists(Dated("2024042000")));
  EXPECT_TRUE(Exists(Dated("2024050600_lock")));
}

TEST_F(RotatingWriterTest, TemporaryLinkPresentReportsButStillSwitches) {
  // Here the lock can be had but the name for the temporary link is taken, so the failure comes
  // one step later than with a lock file present.
  WriteFile(Dated("2024050600_symlink"), "");
  auto writer = MakeWriter();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(writer->Write("line\n"), std::nullopt);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              StartsWith("failed to rotate: failed to create new symlink: symlink "
                         "quarvel_exporter.log.2024050600 " +
                         Dated("2024050600_symlink") + ": file exists\n"));
  EXPECT_EQ(ReadFile(Dated("2024050600")), "line\n");
  // The lock is released on the failing path too; left behind, it would block the next switch to
  // this name.
  EXPECT_FALSE(Exists(Dated("2024050600_lock")));
}

// Whatever took the current file away from its name, the next line goes to
// a file at that name again, and the link leads to it.
TEST_F(RotatingWriterTest, FileGoneFromItsNameIsOpenedAnew) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> takeAway;
    const char* leftBehind;  // where the earlier line is afterwards, relative to dir
    const char* found;       // what the file at the name holds afterwards
  } const cases[] = {
      {"removed, kept under another link",
       [](const std::string& dir, const std::string& file) {
         // A second hard link keeps the earlier line readable after the name is gone.
         ASSERT_EQ(::link(file.c_str(), (dir + "/kept").c_str()), 0);
         ASSERT_EQ(::unlink(file.c_str()), 0);
       },
       "kept", "after\n"},
      {"renamed away",
       [](const std::string& dir, const std::string& file) {
         ASSERT_EQ(::rename(file.c_str(), (dir + "/kept").c_str()), 0);
       },
       "kept", "after\n"},
      {"replaced by another file",
       [](const std::string& dir, const std::string& file) {
         ASSERT_EQ(::rename(file.c_str(), (dir + "/kept").c_str()), 0);
         // The name exists again but leads to a different file, so a check for mere existence
         // would miss the change. The new content must be kept and appended to.
         WriteFile(file, "other\n");
       },
       "kept", "other\nafter\n"},
      {"directory removed",
       [](const std::string&, const std::string& file) {
         // Takes the link away together with the dated file, so the next line has to bring back
         // directory, file and link.
         std::filesystem::remove_all(std::filesystem::path(file).parent_path());
       },
       nullptr, "after\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // One level below the temporary directory, so that removing the parent of the log leaves dir
    // itself in place.
    const std::string link = dir / "velko/quarvel_exporter.log";
    const std::string file = link + ".2024050600";
    auto writer = MakeWriter(link);
    ASSERT_EQ(writer->Write("before\n"), std::nullopt);
    c.takeAway(dir.path(), file);

    // The clock has not moved and the file is small, so the lost name is the sole reason to open a
    // file here.
    ASSERT_EQ(writer->Write("after\n"), std::nullopt);
    EXPECT_EQ(ReadFile(file), c.found);
    EXPECT_EQ(LinkTarget(link), "quarvel_exporter.log.2024050600");
    if (c.leftBehind != nullptr) {
      EXPECT_EQ(ReadFile(dir / c.leftBehind), "before\n");
    }
  }
}

// A file opened anew is measured like any other: the old count by name never
// saw the file being written once its name was gone.
TEST_F(RotatingWriterTest, SizeLimitHoldsForAFileOpenedAnew) {
  auto writer = MakeWriter();
  ASSERT_EQ(writer->Write("a\n"), std::nullopt);
  std::filesystem::remove_all(tmp_.path());
  ASSERT_EQ(writer->Write("b\n"), std::nullopt);
  // Grow works by name and so stretches the file opened for "b\n". The switch to .1 happens just
  // if the writer measures that file.
  Grow(Dated("2024050600"), kLimit);
  ASSERT_EQ(writer->Write("c\n"), std::nullopt);
  EXPECT_EQ(ReadFile(Dated("2024050600.1")), "c\n");
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050600.1");
}

TEST_F(RotatingWriterTest, LinesStayInTheOpenFileWhileNoNewOneCanBeOpened) {
  clock_.Set(Utc(2024, 5, 6, 23, 59, 59));
  auto writer = MakeWriter();
  ASSERT_EQ(writer->Write("old day\n"), std::nullopt);

  // A directory where the new day's file belongs cannot be opened for writing.
  ASSERT_EQ(::mkdir(Dated("2024050700").c_str(), 0755), 0);
  clock_.Set(Utc(2024, 5, 7, 0, 0, 30));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(writer->Write("kept 1\n"), std::nullopt);
  // The obstacle is still there for this line, yet the expected output holds one report: a lasting
  // failure is announced once and not per line.
  EXPECT_EQ(writer->Write("kept 2\n"), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "failed to switch log file: failed to acquire target file: failed to open file " +
                link_ + ".%Y%m%d%H: open " + Dated("2024050700") +
                ": is a directory; lines go on into " + Dated("2024050600") +
                " until a new file can be opened\n");
  EXPECT_EQ(ReadFile(Dated("2024050600")), "old day\nkept 1\nkept 2\n");
  EXPECT_EQ(writer->CurrentFileName(), Dated("2024050600"));
  // The link moves with a successful switch, so readers still reach the file that takes the lines.
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050600");

  ASSERT_EQ(::rmdir(Dated("2024050700").c_str()), 0);
  // The same writer at the same clock time switches as soon as the name is free, so the opening is
  // tried again for later lines even though the report is not repeated.
  EXPECT_EQ(writer->Write("switched\n"), std::nullopt);
  EXPECT_EQ(ReadFile(Dated("2024050700")), "switched\n");
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050700");
}

// A deleted file would hide the line from everyone: the line fails instead,
// and the logger reports it with the line itself.
TEST_F(RotatingWriterTest, DeletedFileThatCannotBeReplacedTakesNoLine) {
  auto writer = MakeWriter();
  ASSERT_EQ(writer->Write("before\n"), std::nullopt);
  ASSERT_EQ(::unlink(Dated("2024050600").c_str()), 0);
  // Blocks the name right after the unlink. The open file now has no name, unlike the case where
  // the old day's file could still be found, so Write returns an error instead of keeping on with
  // it.
  ASSERT_EQ(::mkdir(Dated("2024050600").c_str(), 0755), 0);
  const auto error = writer->Write("lost\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_THAT(error->text, HasSubstr(": is a directory"));
}

TEST_F(RotatingWriterTest, LineNoFileCanTakeIsReportedWithTheLine) {
  // A regular file where the path needs a directory, so creating the log's directory cannot
  // succeed.
  WriteFile(tmp_ / "plain", "");
  auto writer = MakeWriter(tmp_ / "plain/quarvel_exporter.log");
  // The logger gets the clock too, because the time stands in the reported line.
  Logger log(writer, [this] { return clock_.Now(); });
  ::testing::internal::CaptureStderr();
  log.LogNoCaller(Level::kError, "lost");
  const std::string reported = ::testing::internal::GetCapturedStderr();
  // The system's reason sits between the start and the end compared here and is left open.
  EXPECT_THAT(reported, StartsWith("Failed to write to log, failed to acquire target file: failed "
                                   "to create directory " +
                                   tmp_ / "plain" + ": mkdir " + tmp_ / "plain" + ": "));
  EXPECT_THAT(reported, ::testing::EndsWith("\ntime=\"2024-05-06T13:44:47Z\" level=error "
                                            "msg=lost\n"));
}

TEST_F(RotatingWriterTest, FallbackPathWorksInTheWorkingDirectory) {
  const auto previous = std::filesystem::current_path();
  // The working directory belongs to the whole process. It is changed for the writer's calls and
  // restored before any check, so a failed check cannot leave it changed.
  std::filesystem::current_path(tmp_.path());
  WriteFile("quarvel_exporter.log.2024040100", "old");
  SetModificationTime("quarvel_exporter.log.2024040100",
                      clock_.Now() - std::chrono::hours(24 * 35));
  auto writer = MakeWriter("quarvel_exporter.log");
  const auto error = writer->Write("here\n");
  // Has to run before the way back: the removal pattern is relative and would otherwise look in
  // another directory.
  writer->RunPendingWork();
  std::filesystem::current_path(previous);

  EXPECT_EQ(error, std::nullopt);
  // Dated builds absolute paths, so this shows that the relative name led to the same files.
  EXPECT_EQ(ReadFile(Dated("2024050600")), "here\n");
  EXPECT_EQ(LinkTarget(link_), "quarvel_exporter.log.2024050600");
  EXPECT_EQ(Entries(tmp_.path()),
            (std::vector<std::string>{"quarvel_exporter.log", "quarvel_exporter.log.2024050600"}));
}

TEST(RotatingWriterCreate, RejectsWhatItCannotExpand) {
  RotationOptions options;
  options.linkName = "/tmp/x.log";
  options.clock = [] { return TimePoint{}; };
  // A conversion that cannot be expanded is refused on creation, before any line depends on it: no
  // writer comes back and the error quotes the conversion.
  const auto created = RotatingWriter::Create("/tmp/x.log.%Q", options);
  EXPECT_EQ(created.writer, nullptr);
  EXPECT_THAT(created.error, HasSubstr("%Q"));
}

}  // namespace
}  // namespace logger
