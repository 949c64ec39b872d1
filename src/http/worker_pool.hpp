#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace http::detail {

// Threads for handlers that block. A task never waits for another task: when
// no thread is idle a new one starts, up to `maxTasks` tasks at once (0: no
// bound), so there are never more threads than that. Threads idle for
// `linger` end, so a burst of slow requests does not leave its threads behind.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxTasks = 0,
                      std::chrono::milliseconds linger = std::chrono::seconds(30));
  ~WorkerPool();  // waits for running tasks; tasks not yet started are dropped
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Admission {
    kAccepted,
    kBusy,      // `maxTasks` tasks are already running or about to; the task is dropped
    kNoThread,  // no thread could be started and none is idle; the task is dropped
  };
  // `then` runs on the same thread once `task` has ended and its place is
  // free again, so whatever it starts (sending an answer, say) already finds
  // room for the next task.
  Admission Submit(std::function<void()> task, std::function<void()> then = {});

  // Receives the text of an exception that escaped a task; the thread goes
  // on with the next task. Set it before the first Submit.
  std::function<void(std::string_view)> onTaskFailure;

  // Waits for running tasks and ends every thread.
  void Stop();

 private:
  struct Task {
    std::function<void()> run;
    std::function<void()> then;
  };

  void work(std::list<std::thread>::iterator self);
  void reapFinished(std::unique_lock<std::mutex>& lock);
  void runGuarded(std::function<void()>& step);

  const std::size_t maxTasks_;
  const std::chrono::milliseconds linger_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::list<std::thread> threads_;
  std::vector<std::thread> finished_;
};

}  // namespace http::detail
