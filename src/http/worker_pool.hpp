#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace http::detail {

// Threads for handlers that block. A task never waits for another task: when
// no thread is idle a new one starts. Threads idle for `linger` end, so a
// burst of slow requests does not leave its threads behind.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds linger = std::chrono::seconds(30));
  ~WorkerPool();  // waits for running tasks; tasks not yet started are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when no thread could be started and none is idle; the task is
  // then dropped.
  bool Submit(std::function<void()> task);

  // Waits for running tasks and ends every thread.
  void Stop();

 private:
  void work(std::list<std::thread>::iterator self);
  void reapFinished(std::unique_lock<std::mutex>& lock);

  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
};

}  // namespace http::detail
