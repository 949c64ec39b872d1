// Keeping scrape memory between bursts of work and handing it back after a
// quiet period or an unusually large burst.
#include "sys/heap_keeper.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

std::size_t RssAnonKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  std::size_t value = 0;
  while (status >> key) {
    if (key == "RssAnon:") {
      status >> value;
      return value;
    }
  }
  return 0;
}

// Touches `bytes` of heap in blocks the heap serves itself, then frees them.
void Burst(sys::HeapKeeper& keeper, std::size_t bytes) {
  keeper.Begin();
  std::vector<std::unique_ptr<char[]>> blocks;
  for (std::size_t done = 0; done < bytes; done += 1 << 20) {
    blocks.emplace_back(new char[1 << 20]);
    for (std::size_t i = 0; i < (1 << 20); i += 4096) blocks.back()[i] = 1;
  }
  blocks.clear();
  keeper.End();
}

bool WaitForTrims(const sys::HeapKeeper& keeper, std::size_t count) {
  for (int i = 0; i < 300 && keeper.Trims() < count; ++i) std::this_thread::sleep_for(10ms);
  return keeper.Trims() >= count;
}

class HeapKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Blocks stay on the heap and free() keeps them: only a trim hands them back.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
  }
};

TEST_F(HeapKeeperTest, KeepsMemoryBetweenBurstsAndHandsItBackWhenIdle) {
  sys::HeapKeeper keeper({.idle = 300ms});
  Burst(keeper, std::size_t{64} << 20);
  const std::size_t kept = RssAnonKib();
  std::this_thread::sleep_for(100ms);
  // A second burst inside the quiet period reuses the same memory.
  Burst(keeper, std::size_t{64} << 20);
  EXPECT_EQ(keeper.Trims(), 0u);
  ASSERT_TRUE(WaitForTrims(keeper, 1));
  if (!kSanitized) {
    EXPECT_GT(kept, std::size_t{60} << 10);
    EXPECT_LT(RssAnonKib() + (std::size_t{48} << 10), kept);
  }
  // Nothing more to hand back until work runs again.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(keeper.Trims(), 1u);
}

// The buffers of threads that have ended sit in arenas of their own; a trim
// hands back their free tops too, not only the free pages inside them.
TEST_F(HeapKeeperTest, HandsBackWhatEndedThreadsKeptInTheirArenas) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's heap is not the C library's";
  sys::HeapKeeper keeper({.idle = 200ms});
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&keeper] { Burst(keeper, std::size_t{24} << 20); });
  }
  for (std::thread& worker : workers) worker.join();
  const std::size_t kept = RssAnonKib();
  ASSERT_TRUE(WaitForTrims(keeper, 1));
  EXPECT_GT(kept, std::size_t{60} << 10);
  EXPECT_LT(RssAnonKib() + (std::size_t{56} << 10), kept);
}

TEST_F(HeapKeeperTest, WhatIsKeptElsewhereGoesBackWithEveryTrim) {
  sys::HeapKeeper keeper({.idle = 100ms});
  std::atomic<int> releases = 0;
  keeper.OnTrim([&releases] { ++releases; });
  Burst(keeper, 1 << 20);
  ASSERT_TRUE(WaitForTrims(keeper, 1));
  EXPECT_EQ(releases.load(), 1);
}

TEST_F(HeapKeeperTest, NoTrimWhileWorkRuns) {
  sys::HeapKeeper keeper({.idle = 100ms});
  keeper.Begin();
  Burst(keeper, 1 << 20);  // an overlapping burst ends; the first still runs
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(keeper.Trims(), 0u);
  keeper.End();
  EXPECT_TRUE(WaitForTrims(keeper, 1));
}

TEST_F(HeapKeeperTest, BurstFarPastTheUsualSizeIsHandedBackAtOnce) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's heap has no usual size to compare with";
  sys::HeapKeeper keeper({.idle = std::chrono::minutes(10),
                          .growthFactor = 4,
                          .minimumExcess = std::size_t{32} << 20});
  for (int i = 0; i < 3; ++i) Burst(keeper, std::size_t{4} << 20);
  EXPECT_EQ(keeper.Trims(), 0u);
  keeper.Begin();
  std::vector<std::unique_ptr<char[]>> held;
  for (int i = 0; i < 200; ++i) {
    held.emplace_back(new char[1 << 20]);
    held.back()[0] = 1;
  }
  keeper.End();
  EXPECT_TRUE(WaitForTrims(keeper, 1));
}

}  // namespace
