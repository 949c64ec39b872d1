// Threads kept for one kind of work: reused, never waited for, gone when idle
// or when the crew ends.
#include "sys/thread_crew.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ThreadCrew, ReusesAnIdleThreadAndNeverQueues) {
  sys::ThreadCrew crew;
  std::set<std::thread::id> seen;
  for (int round = 0; round < 5; ++round) {
    std::vector<std::function<void()>> one{[&] { seen.insert(std::this_thread::get_id()); }};
    sys::RunAll(crew, one);
    // The thread is back among the idle ones a moment after its task ends.
    while (crew.Idle() == 0) std::this_thread::sleep_for(1ms);
  }
  // One task at a time: the same thread ran all of them.
  EXPECT_EQ(seen.size(), 1u);

  // Tasks that wait for each other each get a thread of their own.
  std::atomic<int> arrived = 0;
  std::vector<std::function<void()>> meeting;
  for (int i = 0; i < 4; ++i) {
    meeting.emplace_back([&] {
      ++arrived;
      while (arrived < 4) std::this_thread::sleep_for(1ms);
    });
  }
  sys::RunAll(crew, meeting);
  EXPECT_EQ(arrived, 4);
  EXPECT_GE(crew.Size(), 3u);  // the calling thread may have run one
}

TEST(ThreadCrew, IdleThreadsEndAfterTheirLinger) {
  sys::ThreadCrew crew(0, 50ms);
  std::vector<std::function<void()>> tasks{[] {}, [] {}};
  sys::RunAll(crew, tasks);
  for (int i = 0; i < 200 && crew.Size() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(crew.Size(), 0u);
}

TEST(ThreadCrew, EndsCleanlyRightAfterWork) {
  // The crew goes away while its threads still come back from their tasks.
  for (int round = 0; round < 20; ++round) {
    sys::ThreadCrew crew(std::size_t{1} << 20);
    std::vector<std::function<void()>> tasks(3, [] {});
    sys::RunAll(crew, tasks);
  }
}

}  // namespace
