#include "http/worker_pool.hpp"

#include <system_error>

namespace http::detail {

WorkerPool::WorkerPool(std::chrono::milliseconds linger) : linger_(linger) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  reapFinished(lock);
  tasks_.push_back(std::move(task));
  if (tasks_.size() <= idle_) {
    wake_.notify_one();
    return true;
  }
  try {
    auto self = threads_.emplace(threads_.end());
    *self = std::thread([this, self] { work(self); });
  } catch (const std::system_error&) {
    threads_.pop_back();
    if (idle_ > 0) return true;  // an idle thread will still take it
    tasks_.pop_back();
    return false;
  }
  return true;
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
    lock.unlock();
    task();
    task = nullptr;  // release what the task holds before waiting again
    lock.lock();
  }
}

void WorkerPool::reapFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  lock.unlock();
  for (auto& thread : done) thread.join();
  lock.lock();
}

}  // namespace http::detail
