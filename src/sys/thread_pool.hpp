#pragma once

#include <pthread.h>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace sys {

// One thread per core, at least two and at most sixteen: how many threads a
// pool of CPU work gets when nothing says otherwise.
std::size_t ThreadsPerCore();

// A fixed set of threads, all started by the constructor, that run the tasks
// handed to them in the order they came. Load changes how busy the threads
// are, never how many there are. The threads leave the process signals
// (interrupt, terminate, hang-up, the user signals, the alarm) to the thread
// that waits for them.
class ThreadPool {
 public:
  struct Options {
    std::size_t threads = 1;
    // 0 leaves the system's default stack size.
    std::size_t stackBytes = 0;
    // Tasks waiting or running at once; one more is refused. 0: no bound.
    std::size_t maxTasks = 0;
    // Runs first on every thread, before its first task: where what a
    // thread keeps of its own (thread-locals) is made, so that no task
    // fails for want of memory to make it.
    std::function<void()> onThreadStart = nullptr;
  };

  // When a thread cannot be started, StartFailure() gives the system's reason
  // and no further thread is tried; those started are counted by Threads().
  explicit ThreadPool(const Options& options);
  // Drops the tasks not yet started and waits for the running ones.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  enum class Admission {
    kAccepted,
    kBusy,     // maxTasks tasks are waiting or running; the task is dropped
    kStopped,  // the pool has no threads (left); the task is dropped
  };
  Admission Submit(std::function<void()> task);

  // Receives the text of an exception that escaped a task; the thread goes
  // on with the next task. Set it before the first Submit.
  std::function<void(std::string_view)> onTaskFailure;

  std::size_t Threads() const noexcept { return threads_.size(); }
  // Why threads are missing, when some could not be started.
  const MaybeError& StartFailure() const noexcept { return startFailure_; }

  // Drops the waiting tasks, waits for the running ones, ends every thread.
  void Stop();

 private:
  static void* RunThread(void* pool);
  void Work();
  void RunGuarded(std::function<void()>& task) noexcept;

  const std::size_t maxTasks_;
  const std::function<void()> onThreadStart_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<pthread_t> threads_;
  MaybeError startFailure_;
};

}  // namespace sys
