// The process-wide memory budget: claims share it, give back everything on
// every way out, and large holders leave a part to small ones.
#include "sys/memory_budget.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(MemoryBudget, ClaimsShareTheLimitAndGiveEverythingBack) {
  sys::MemoryBudget budget(64 * kMiB);
  {
    sys::MemoryClaim first(&budget);
    sys::MemoryClaim second(&budget);
    ASSERT_TRUE(first.Grow(40 * kMiB));
    // What the first holds is gone for the second: large holders may use
    // 56 MiB (all but an eighth) in all.
    EXPECT_FALSE(second.Grow(20 * kMiB));
    EXPECT_EQ(second.Bytes(), 0u);
    EXPECT_TRUE(second.Grow(16 * kMiB));
    EXPECT_EQ(budget.InUse(), 56 * kMiB);
    first.Release();
    EXPECT_EQ(first.Bytes(), 0u);
    EXPECT_TRUE(second.Grow(20 * kMiB));
  }
  EXPECT_EQ(budget.InUse(), 0u);
}

// Small steps take room in steps of their own, counted as taken, and never
// more than the limit.
TEST(MemoryBudget, SmallGrowthTakesRoomInStepsWithinTheLimit) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::size_t grows;  // of 1 KiB each
    std::size_t inUse;  // afterwards
  } const cases[] = {
      {"one step serves many", 64 * kMiB, 200, sys::MemoryClaim::kClaimStep},
      {"two steps", 64 * kMiB, 300, 2 * sys::MemoryClaim::kClaimStep},
      // Where a whole step does not fit, what is needed still does.
      {"the last bytes of a small budget", 300 * 1024, 300, 300 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::MemoryBudget budget(c.limit);
    sys::MemoryClaim claim(&budget);
    for (std::size_t i = 0; i < c.grows; ++i) ASSERT_TRUE(claim.Grow(1024)) << i;
    EXPECT_EQ(claim.Bytes(), c.grows * 1024);
    EXPECT_EQ(budget.InUse(), c.inUse);
    EXPECT_FALSE(sys::MemoryClaim(&budget).Grow(c.limit - c.inUse + 1));
  }
}

// However many large holders there are, a small one finds room.
TEST(MemoryBudget, LargeHoldersLeaveTheLastEighthToSmallOnes) {
  sys::MemoryBudget budget(64 * kMiB);
  std::vector<sys::MemoryClaim> large;
  for (int i = 0; i < 10; ++i) {
    large.emplace_back(&budget);
    large.back().Grow(7 * kMiB);
  }
  EXPECT_EQ(budget.InUse(), 56 * kMiB);
  sys::MemoryClaim small(&budget);
  EXPECT_TRUE(small.Grow(kMiB - 1));
  // Past the size of a small holder it counts as large.
  EXPECT_FALSE(small.Grow(2));
  // Every small holder finds room, up to the limit itself.
  sys::MemoryClaim another(&budget);
  EXPECT_TRUE(another.Grow(kMiB));
  EXPECT_EQ(budget.InUse(), 58 * kMiB - 1);
}

TEST(MemoryBudget, ClaimsMoveAndAbsorbWithoutCountingTwice) {
  sys::MemoryBudget budget(64 * kMiB);
  sys::MemoryBudget other(64 * kMiB);
  sys::MemoryClaim kept(&budget);
  {
    sys::MemoryClaim reply(&budget);
    ASSERT_TRUE(reply.Grow(3 * kMiB));
    sys::MemoryClaim moved = std::move(reply);
    EXPECT_EQ(reply.Bytes(), 0u);  // NOLINT(bugprone-use-after-move): a moved claim is empty
    kept.Absorb(moved);
    EXPECT_EQ(moved.Bytes(), 0u);
  }
  EXPECT_EQ(kept.Bytes(), 3 * kMiB);
  EXPECT_EQ(budget.InUse(), 3 * kMiB);
  // A claim of another budget is given back there instead.
  sys::MemoryClaim foreign(&other);
  ASSERT_TRUE(foreign.Grow(kMiB));
  kept.Absorb(foreign);
  EXPECT_EQ(other.InUse(), 0u);
  EXPECT_EQ(kept.Bytes(), 3 * kMiB);
  kept = sys::MemoryClaim(&budget);
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudget, ConcurrentHoldersNeverPassTheLimit) {
  sys::MemoryBudget budget(8 * kMiB);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget] {
      for (int round = 0; round < 2000; ++round) {
        sys::MemoryClaim claim(&budget);
        while (claim.Grow(64 * 1024)) {
          if (budget.InUse() > budget.Limit()) std::abort();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(MemoryBudget, ClaimWithoutABudgetGrantsEverything) {
  sys::MemoryClaim claim;
  EXPECT_TRUE(claim.Grow(~std::size_t{0} / 2));
  EXPECT_EQ(claim.Budget(), nullptr);
}

}  // namespace
