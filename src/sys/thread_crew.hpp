#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "sys/error.hpp"

namespace sys {

// Threads kept for one kind of work, so that the next piece of that work runs
// on a thread that did it before: the heap memory such a thread used stays
// with it (the C library keeps one arena per thread), ready for the next
// piece, instead of being spread over the arenas of ever new threads.
//
// A task never waits for another: when no thread of the crew is idle, a new
// one starts. A thread idle for `linger` ends.
class ThreadCrew {
 public:
  // Idle threads end after this by default: past any usual scrape interval,
  // so a crew that is used keeps its threads, and before the heap keeper's
  // quiet period ends, so what the threads held is free again when it trims.
  static constexpr std::chrono::milliseconds kDefaultLinger = std::chrono::seconds(90);

  // `stackBytes` of 0 leaves the system's default stack size.
  explicit ThreadCrew(std::size_t stackBytes = 0,
                      std::chrono::milliseconds linger = kDefaultLinger);
  // Waits for running tasks to end and for every thread to be gone.
  ~ThreadCrew();
  ThreadCrew(const ThreadCrew&) = delete;
  ThreadCrew& operator=(const ThreadCrew&) = delete;

  // Runs `task` on a thread of the crew. Fails only when no thread is idle
  // and none can be started (the error is the system's reason); `task` has
  // not run then. Nothing may escape
  // `task`: an exception that does ends the process.
  MaybeError Start(std::function<void()> task);

  // Threads of the crew alive now, busy or idle, and idle only.
  std::size_t Size() const;
  std::size_t Idle() const;

 private:
  struct Member;
  static void* Main(void* member);

  const std::size_t stackBytes_;
  const std::chrono::milliseconds linger_;
  mutable std::mutex mutex_;
  std::vector<Member*> idle_;  // the most recently busy last
  std::size_t size_ = 0;
  bool stopping_ = false;
  std::condition_variable gone_;  // size_ fell to 0 while stopping
};

// Waits until `count` pieces of work have ended. The last one to end wakes
// the waiter while it still holds the lock, so the waiter may destroy the
// countdown as soon as Wait returns.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : left_(count) {}
  void Done() {
    const std::lock_guard lock(mutex_);
    if (left_ > 0 && --left_ == 0) ended_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::size_t left_;
};

// Runs each of `tasks` on a thread of `crew` and returns once all have ended.
// A task whose thread cannot start is run on the calling thread instead.
void RunAll(ThreadCrew& crew, std::vector<std::function<void()>>& tasks);

}  // namespace sys
