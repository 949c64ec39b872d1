/*
 * Runs sys::MakeFile and logger::initLogPath on real temporary directories and checks the file
 * system, the text on standard output and the returned path. MakeFile makes the directory first
 * and the file second; when either step fails, initLogPath hands back its last argument as the
 * fallback. The fixture fixes the umask so that permission bits are predictable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logger/setup.hpp"
#include "support.hpp"
#include "sys/make_file.hpp"

namespace {

using logger::testing::Exists;
using logger::testing::ReadFile;
using logger::testing::TempDir;
using logger::testing::WriteFile;

struct Outcome {
  bool failed;
  std::string stdoutText;
};

// Captures standard output around this one call; gtest allows one capture at a time, so it has to
// be closed before the next begins.
Outcome RunMakeFile(const std::string& dir, const std::string& name) {
  ::testing::internal::CaptureStdout();
  const sys::MaybeError error = sys::MakeFile(dir, name);
  return {error.has_value(), ::testing::internal::GetCapturedStdout()};
}

class MakeFileTest : public ::testing::Test {
 protected:
  // The mask belongs to the whole process, so TearDown puts the earlier one back.
  void SetUp() override { previousMask_ = ::umask(022); }
  void TearDown() override { ::umask(previousMask_); }

  TempDir tmp_;
  mode_t previousMask_ = 0;
};

TEST_F(MakeFileTest, MissingDirectoryIsCreatedWithItsParentsAndAnEmptyFile) {
  const std::string dir = tmp_ / "var/log/velko/";
  const Outcome outcome = RunMakeFile(dir, "quarvel_exporter.log");
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.stdoutText, "make directory success " + dir + "\n");
  struct stat status {};
  ASSERT_EQ(::stat((dir + "quarvel_exporter.log").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(status.st_mode & 0777, 0644u);
  // 0766 before the mask, for the parents as well.
  ASSERT_EQ(::stat(dir.c_str(), &status), 0);
  // 0766 without 022 is 0744: the group and others may list the directory but not enter it.
  EXPECT_EQ(status.st_mode & 0777, 0744u);
  ASSERT_EQ(::stat((tmp_ / "var").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0744u);
}

TEST_F(MakeFileTest, ExistingFileIsLeftUntouched) {
  const std::string dir = tmp_.path() + "/";
  WriteFile(dir + "quarvel_exporter.log", "earlier run\n");
  const Outcome outcome = RunMakeFile(dir, "quarvel_exporter.log");
  EXPECT_FALSE(outcome.failed);
  EXPECT_EQ(outcome.stdoutText, "directory already exists\n");
  EXPECT_EQ(ReadFile(dir + "quarvel_exporter.log"), "earlier run\n");
}

TEST_F(MakeFileTest, DirectoryThatCannotBeCreatedFallsBack) {
  // A plain file in the middle of the path makes creating the directory fail.
  WriteFile(tmp_ / "plain", "");
  const std::string dir = tmp_ / "plain/velko/";
  EXPECT_EQ(RunMakeFile(dir, "quarvel_exporter.log").stdoutText, "failed to create directory\n");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(logger::initLogPath(dir, "quarvel_exporter.log", "quarvel_exporter.log"),
            "quarvel_exporter.log");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "failed to create directory\n");
}

// The directory step succeeds and only the file step fails, because a folder named inside the file
// name is not created.
TEST_F(MakeFileTest, FileThatCannotBeCreatedFallsBack) {
  const std::string dir = tmp_.path() + "/";
  const std::string name = "missing/quarvel_exporter.log";
  const Outcome outcome = RunMakeFile(dir, name);
  EXPECT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.stdoutText, "directory already exists\nfailed to create file\n");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(logger::initLogPath(dir, name, "quarvel_exporter.log"), "quarvel_exporter.log");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "directory already exists\nfailed to create file\n");
  EXPECT_FALSE(Exists(tmp_ / "missing"));
}

}  // namespace
