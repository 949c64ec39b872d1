/*
 * Tests a pool with a fixed number of threads: which threads run the tasks, what Submit answers
 * when there is room, when the pool is full and after Stop, and what becomes of an exception or a
 * deep recursion. Several tests hold the threads at a Gate, so that the load on the pool is known
 * when the next task is submitted.
 */
#include "sys/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Admission = sys::ThreadPool::Admission;

// A gate the tasks wait at until the test opens it.
class Gate {
 public:
  // An opened gate stays open, so a task that arrives late passes straight through. waiting_
  // counts arrivals and never goes down, which is why AwaitWaiting compares with >=.
  void Wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    arrived_.notify_all();
    opened_.wait(lock, [this] { return open_; });
  }
  void AwaitWaiting(int count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return waiting_ >= count; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable opened_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(ThreadPool, RunsEveryTaskOnTheThreadsMadeAtTheStartAndNoOthers) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::atomic<int> ran = 0;
  {
    sys::ThreadPool pool({.threads = 3});
    ASSERT_EQ(pool.Threads(), 3u);
    Gate gate;
    // Three tasks hold the three threads; more wait their turn instead of
    // starting threads of their own.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(pool.Submit([&] { gate.Wait(); }), Admission::kAccepted);
    }
    gate.AwaitWaiting(3);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(pool.Submit([&] {
        const std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
        // Raised after the insert, so once the test reads 100 every thread id is in the set.
        ++ran;
      }),
                Admission::kAccepted);
    }
    gate.Open();
    while (ran < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Only an upper bound holds, because one quick thread may take all the short tasks.
  EXPECT_LE(seen.size(), 3u);
}

TEST(ThreadPool, RefusesBeyondItsBoundAndHasRoomAgainOnceATaskEnds) {
  Gate gate;
  std::atomic<int> ended = 0;
  // The bound counts the running task too: one held at the gate and one queued make two, and the
  // third is refused.
  sys::ThreadPool pool({.threads = 1, .maxTasks = 2});
  ASSERT_EQ(pool.Submit([&] {
    gate.Wait();
    ++ended;
  }),
            Admission::kAccepted);
  ASSERT_EQ(pool.Submit([&] { ++ended; }), Admission::kAccepted);  // waits its turn
  EXPECT_EQ(pool.Submit([] {}), Admission::kBusy);
  gate.Open();
  while (ended < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The place is free once the task has ended and its thread waits again.
  Admission again = Admission::kBusy;
  // `ended` rises inside the task, before the pool has taken the thread back, so the first
  // attempts may still find it busy.
  for (int i = 0; i < 1000 && again == Admission::kBusy; ++i) {
    again = pool.Submit([] {});
    if (again == Admission::kBusy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(again, Admission::kAccepted);
}

TEST(ThreadPool, AnEscapedExceptionIsReportedAndTheThreadGoesOn) {
  sys::ThreadPool pool({.threads = 1});
  std::mutex mutex;
  std::vector<std::string> reports;
  pool.onTaskFailure = [&](std::string_view what) {
    const std::lock_guard lock(mutex);
    reports.emplace_back(what);
  };
  std::atomic<bool> after = false;
  pool.Submit([] { throw std::runtime_error("boom"); });
  // With a single thread, this task can only run if that thread outlived the exception, and by
  // then the report has been made.
  pool.Submit([&] { after = true; });
  while (!after) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::lock_guard lock(mutex);
  EXPECT_EQ(reports, std::vector<std::string>{"boom"});
}

TEST(ThreadPool, DeepRecursionFitsTheStackAskedFor) {
  // 16 MiB of frames: more than a default thread is sure to have.
  sys::ThreadPool pool({.threads = 1, .stackBytes = std::size_t{64} << 20});
  std::atomic<int> depth = 0;
  // The volatile array keeps about 4 KiB in each frame, and adding 1 after the call keeps it from
  // being a plain tail call. The innermost call gives 0 and 4096 levels each add 1, so a depth of
  // 0 can mean "not finished" below.
  std::function<int(int)> recurse = [&](int n) -> int {
    volatile char frame[4096];
    frame[0] = static_cast<char>(n);
    return n == 0 ? frame[0] : recurse(n - 1) + 1;
  };
  pool.Submit([&] { depth = recurse(4 * 1024); });
  while (depth == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(depth, 4 * 1024);
}

TEST(ThreadPool, StopWaitsForTheRunningTaskAndRefusesNewOnes) {
  Gate gate;
  std::atomic<bool> ended = false;
  sys::ThreadPool pool({.threads = 1});
  pool.Submit([&] {
    gate.Wait();
    // The pause makes it likely that Stop is called while the task still runs, so `ended` shows
    // that Stop waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = true;
  });
  gate.AwaitWaiting(1);
  gate.Open();
  pool.Stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(pool.Submit([] {}), Admission::kStopped);
}

}  // namespace
