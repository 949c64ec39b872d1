#include "http/worker_pool.hpp"

#include <exception>
#include <system_error>

namespace http::detail {

WorkerPool::WorkerPool(std::size_t maxTasks, std::chrono::milliseconds linger)
    : maxTasks_(maxTasks), linger_(linger) {}

WorkerPool::~WorkerPool() { Stop(); }

WorkerPool::Admission WorkerPool::Submit(std::function<void()> task, std::function<void()> then) {
  std::unique_lock lock(mutex_);
  if (stopping_) return Admission::kNoThread;
  if (maxTasks_ != 0 && running_ + tasks_.size() >= maxTasks_) return Admission::kBusy;
  reapFinished(lock);
  tasks_.push_back(Task{std::move(task), std::move(then)});
  if (tasks_.size() <= idle_) {
    wake_.notify_one();
    return Admission::kAccepted;
  }
  try {
    auto self = threads_.emplace(threads_.end());
    *self = std::thread([this, self] { work(self); });
  } catch (const std::system_error&) {
    threads_.pop_back();
    if (idle_ > 0) return Admission::kAccepted;  // an idle thread will still take it
    tasks_.pop_back();
    return Admission::kNoThread;
  }
  return Admission::kAccepted;
}

void WorkerPool::Stop() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  tasks_.clear();
  wake_.notify_all();
  std::list<std::thread> running = std::move(threads_);
  threads_.clear();
  lock.unlock();
  for (auto& thread : running) {
    if (thread.joinable()) thread.join();
  }
  lock.lock();
  reapFinished(lock);
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      ++idle_;
      auto status = wake_.wait_for(lock, linger_);
      --idle_;
      if (status == std::cv_status::timeout && tasks_.empty() && !stopping_) {
        // The thread hands its own handle over for someone else to join.
        finished_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
    if (stopping_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    runGuarded(task.run);
    lock.lock();
    --running_;
    // Counted as idle already: a task submitted while `then` runs is left
    // for this thread instead of starting another.
    ++idle_;
    lock.unlock();
    runGuarded(task.then);
    lock.lock();
    --idle_;
  }
}

void WorkerPool::runGuarded(std::function<void()>& step) {
  // The last line of defence: whatever a task lets escape ends that task
  // only, never the thread or the process.
  auto report = [this](std::string_view failure) {
    if (onTaskFailure) onTaskFailure(failure);
  };
  try {
    try {
      if (step) step();
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
  } catch (...) {
    // The report itself failed; there is nobody left to tell.
  }
  step = nullptr;  // release what the step holds before waiting again
}

void WorkerPool::reapFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
}

}  // namespace http::detail
