/*
 * Exercises the pool through what its tasks can observe from inside: thread ids, flags and latches
 * that they set. A gate holds pool threads busy, so that a test decides when the queue fills and
 * when it drains. Tests wait on latches, the gate or a future for their tasks to reach a known
 * point, and sleep only to retry a submit or to stretch a running task. State that several threads
 * write is guarded by a mutex.
 */
#include "sys/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <latch>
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
  // The arrival is counted before blocking, and the wait releases the mutex so that others can
  // arrive or open the gate. A task that comes after Open passes straight through, because the
  // predicate is already true.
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
  // Counts arrivals and never goes down, so AwaitWaiting still returns if the tasks have since
  // moved on.
  int waiting_ = 0;
  bool open_ = false;
};

TEST(ThreadPool, RunsEveryTaskOnTheThreadsMadeAtTheStartAndNoOthers) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  std::latch ranAll(100);
  {
    sys::ThreadPool pool({.threads = 3});
    ASSERT_EQ(pool.Threads(), 3u);
    Gate gate;
    // Three tasks hold the three threads; more wait their turn instead of
    // starting threads of their own.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(pool.Submit([&] { gate.Wait(); }), Admission::kAccepted);
    }
    // Without this wait a thread might still be free when the hundred tasks come in, and they
    // would not all have to queue behind busy threads.
    gate.AwaitWaiting(3);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(pool.Submit([&] {
        const std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
        ranAll.count_down();
      }),
                Admission::kAccepted);
    }
    gate.Open();
    ranAll.wait();
  }
  // At most three, not exactly three: one quick thread may drain the whole queue. Each insert
  // comes before its count_down, so the set is complete here.
  EXPECT_LE(seen.size(), 3u);
}

// The bound covers running and waiting tasks together: with maxTasks 2, one task at the gate and
// one behind it fill the pool, and the third is refused.
TEST(ThreadPool, RefusesBeyondItsBoundAndHasRoomAgainOnceATaskEnds) {
  Gate gate;
  std::latch ended(2);
  sys::ThreadPool pool({.threads = 1, .maxTasks = 2});
  ASSERT_EQ(pool.Submit([&] {
    gate.Wait();
    ended.count_down();
  }),
            Admission::kAccepted);
  ASSERT_EQ(pool.Submit([&] { ended.count_down(); }), Admission::kAccepted);  // waits its turn
  EXPECT_EQ(pool.Submit([] {}), Admission::kBusy);
  gate.Open();
  ended.wait();
  // The place is free once the task has ended and its thread waits again.
  Admission again = Admission::kBusy;
  // The latch opens from inside the last task, slightly before its place is given back, so a first
  // refusal is no failure. The loop retries up to 1000 times, 1 ms apart.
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
  std::latch after(1);
  pool.Submit([] { throw std::runtime_error("boom"); });
  // With a single thread, this task can run only if that thread outlived the throw.
  pool.Submit([&] { after.count_down(); });
  after.wait();
  const std::lock_guard lock(mutex);
  EXPECT_EQ(reports, std::vector<std::string>{"boom"});
}

TEST(ThreadPool, DeepRecursionFitsTheStackAskedFor) {
  // 16 MiB of frames: more than a default thread is sure to have.
  sys::ThreadPool pool({.threads = 1, .stackBytes = std::size_t{64} << 20});
  std::promise<int> depth;
  std::function<int(int)> recurse = [&](int n) -> int {
    // Being volatile, the written buffer keeps its place in every frame. 4097 nested calls of 4096
    // bytes make just over 16 MiB, and adding 1 after each return gives back the depth, 4096.
    volatile char frame[4096];
    frame[0] = static_cast<char>(n);
    return n == 0 ? frame[0] : recurse(n - 1) + 1;
  };
  pool.Submit([&] { depth.set_value(recurse(4 * 1024)); });
  EXPECT_EQ(depth.get_future().get(), 4 * 1024);
}

TEST(ThreadPool, EveryThreadRunsTheStartHookBeforeItsFirstTask) {
  std::mutex mutex;
  std::set<std::thread::id> started;
  std::latch ranAll(6);
  bool taskBeforeStart = false;
  {
    sys::ThreadPool pool({.threads = 3, .onThreadStart = [&] {
                            const std::lock_guard lock(mutex);
                            started.insert(std::this_thread::get_id());
                          }});
    for (int i = 0; i < 6; ++i) {
      pool.Submit([&] {
        {
          const std::lock_guard lock(mutex);
          taskBeforeStart = taskBeforeStart || !started.contains(std::this_thread::get_id());
        }
        ranAll.count_down();
      });
    }
    ranAll.wait();
  }
  // Checked after the pool is gone, since fewer than three threads may have run the six tasks
  // while another was still starting.
  EXPECT_EQ(started.size(), 3u);
  EXPECT_FALSE(taskBeforeStart);
}

TEST(ThreadPool, StopWaitsForTheRunningTaskAndRefusesNewOnes) {
  Gate gate;
  std::atomic<bool> ended = false;
  sys::ThreadPool pool({.threads = 1});
  pool.Submit([&] {
    gate.Wait();
    // Keeps the task running while Stop is called; ended is set only after the sleep, so it is
    // true below only if Stop waited.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ended = true;
  });
  // The task has to be running, not merely queued, before Stop is called.
  gate.AwaitWaiting(1);
  gate.Open();
  pool.Stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(pool.Submit([] {}), Admission::kStopped);
}

}  // namespace
