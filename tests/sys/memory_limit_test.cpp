// The memory limit the process runs under, read through files and values the
// tests give, and the reply budget made of it.
#include "sys/memory_limit.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// Gives each test a directory of its own with two parts: a proc-cgroup file in place of the
// process's cgroup list, and an fs tree in place of the v2 mount. Read points the code under test
// at both, so the machine's real limits never enter.
class CgroupFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("cgroup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed before TearDown can leave files under the same name; an old memory.max
    // there would count as a limit.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Missing parent directories are made first, since opening the stream would not create them. The
  // temporary stream closes at the end of the statement, so the text is in the file before Read
  // looks for it.
  void Write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::optional<std::uint64_t> Read() {
    return sys::CgroupMemoryMax((root_ / "proc-cgroup").string(), (root_ / "fs").string());
  }

  std::filesystem::path root_;
};

// Each case names a cgroup on the "0::" line and puts memory.max files on its path. With 536870912
// at q.service and 268435456 at system.slice, the parent's lower value wins. A level with no file
// is passed over, as in the first case, while "max" or text that is no number sets no limit.
TEST_F(CgroupFiles, TheLowestLimitOnTheWayToTheRootBinds) {
  struct Case {
    const char* name;
    std::string procCgroup;
    std::vector<std::pair<std::string, std::string>> files;  // under the v2 mount
    std::optional<std::uint64_t> max;
  };
  const std::vector<Case> cases{
      {"own cgroup",
       "0::/system.slice/q.service\n",
       {{"system.slice/q.service/memory.max", "536870912\n"}},
       536870912},
      {"a parent's is lower",
       "0::/system.slice/q.service\n",
       {{"system.slice/q.service/memory.max", "536870912\n"},
        {"system.slice/memory.max", "268435456\n"}},
       268435456},
      {"no limit on the way",
       "0::/system.slice/q.service\n",
       {{"system.slice/q.service/memory.max", "max\n"}, {"system.slice/memory.max", "max\n"}},
       std::nullopt},
      // A container's own namespace: the process sits at the root, whose file
      // is the container's limit.
      {"namespace root", "0::/\n", {{"memory.max", "1073741824\n"}}, 1073741824},
      // The memory controller on v1 beside an unified hierarchy: no memory.max.
      {"hybrid layout", "4:memory:/process_api/a5\n1:cpu:/\n0::/\n", {}, std::nullopt},
      {"only v1",
       "4:memory:/process_api/a5\n1:cpu:/\n",
       {{"memory.max", "1048576\n"}},
       std::nullopt},
      {"unreadable value", "0::/q\n", {{"q/memory.max", "lots\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one directory, so it is emptied each time. Otherwise the fs/memory.max of
    // "namespace root" would still be there for "hybrid layout", which also sits at "/" and
    // expects no limit.
    std::filesystem::remove_all(root_);
    Write("proc-cgroup", c.procCgroup);
    for (const auto& [path, text] : c.files) Write("fs/" + path, text);
    EXPECT_EQ(Read(), c.max);
  }
}

// First the cgroup list itself is absent, then it names a cgroup that has no directory under fs.
TEST_F(CgroupFiles, MissingFilesMeanNoLimit) {
  EXPECT_EQ(Read(), std::nullopt);
  Write("proc-cgroup", "0::/gone\n");
  EXPECT_EQ(Read(), std::nullopt);
}

// The cases fit 64 MiB of headroom taken off before halving: 1088 - 64 = 1024, half is 512 MiB.
// For address space, what is mapped goes first: 3136 - 1024 - 64 = 2048, half is 1024 MiB. Where
// the subtraction would go below zero, as with 512 less 900, the unsigned result must not wrap to
// a huge budget; the minimum applies.
TEST(DefaultMemoryBudget, HalfOfWhatTheTightestLimitLeaves) {
  struct Case {
    const char* name;
    sys::MemoryLimits limits;
    std::uint64_t budget;
  } const cases[] = {
      {"no limit", {}, sys::kUnlimitedBudgetBytes},
      {"cgroup", {.cgroupMax = 1088 * kMiB, .addressSpace = {}}, 512 * kMiB},
      {"address space, less what is mapped",
       {.cgroupMax = {}, .addressSpace = 3136 * kMiB, .addressSpaceInUse = 1024 * kMiB},
       1024 * kMiB},
      {"the tighter of both",
       {.cgroupMax = 576 * kMiB, .addressSpace = 4096 * kMiB, .addressSpaceInUse = 1024 * kMiB},
       256 * kMiB},
      {"a limit below the headroom",
       {.cgroupMax = 32 * kMiB, .addressSpace = {}},
       sys::kMinimumBudgetBytes},
      {"address space mapped already",
       {.cgroupMax = {}, .addressSpace = 512 * kMiB, .addressSpaceInUse = 900 * kMiB},
       sys::kMinimumBudgetBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sys::DefaultMemoryBudget(c.limits), c.budget);
  }
}

// The whole text must be digits, optionally followed directly by a unit in exact case. The TiB
// pair marks the edge of 64 bits: 16777215 is 2^24 - 1, and shifted by 40 it still fits, while
// 16777216 TiB is 2^64 and is refused rather than wrapped to 0.
TEST(ParseByteSize, BytesOrABinaryUnit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> bytes;
  } const cases[] = {
      {"268435456", 268435456},
      {"256MiB", 256 * kMiB},
      {"64KiB", 64 * 1024},
      {"2GiB", 2048 * kMiB},
      {"1TiB", std::uint64_t{1} << 40},
      {"16777215TiB", std::uint64_t{16777215} << 40},
      {"16777216TiB", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"MiB", std::nullopt},
      {"256MB", std::nullopt},
      {"256 MiB", std::nullopt},
      {"256mib", std::nullopt},
      {"-1", std::nullopt},
      {"+5", std::nullopt},
      {"1.5GiB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sys::ParseByteSize(c.text), c.bytes);
  }
}

}  // namespace
