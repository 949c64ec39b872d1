/*
 * Runs queued tasks on a fixed set of threads. Submit appends a task and wakes one thread; Work
 * takes tasks from the front and runs them, and an exception that escapes one goes to
 * onTaskFailure. The queue, the running count and the stop flag are guarded by one mutex. Stop
 * sets the flag, empties the queue and joins the threads, which leave once the task in hand has
 * ended.
 */
#include "sys/thread_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "sys/run_guarded.hpp"

namespace sys {
namespace {

// The mask belongs to the calling thread alone, so every pool thread has to call this for itself.
void BlockProcessSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&set, signal);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Threads are made with the system's own interface, which takes a stack size.
void* ThreadPool::RunThread(void* pool) {
  BlockProcessSignals();
  auto* self = static_cast<ThreadPool*>(pool);
  if (self->onThreadStart_) {
    // A start hook that throws is reported like a failed task, and the thread still goes on to
    // take work.
    sys::RunGuarded(self->onThreadStart_, [self](std::string_view what) {
      if (self->onTaskFailure) self->onTaskFailure(what);
    });
  }
  self->Work();
  return nullptr;
}

std::size_t ThreadsPerCore() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp then gives 2.
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

ThreadPool::ThreadPool(const Options& options)
    : maxTasks_(options.maxTasks), onThreadStart_(options.onThreadStart) {
  // With room for all handles made first, push_back cannot fail for want of memory after a thread
  // has started.
  threads_.reserve(options.threads);
  for (std::size_t i = 0; i < options.threads; ++i) {
    pthread_attr_t attributes;
    int code = pthread_attr_init(&attributes);
    pthread_t handle{};
    if (code == 0) {
      if (options.stackBytes > 0) code = pthread_attr_setstacksize(&attributes, options.stackBytes);
      if (code == 0) code = pthread_create(&handle, &attributes, &ThreadPool::RunThread, this);
      pthread_attr_destroy(&attributes);
    }
    if (code != 0) {
      startFailure_ = Error{std::strerror(code)};
      break;
    }
    threads_.push_back(handle);
  }
}

ThreadPool::~ThreadPool() { Stop(); }

ThreadPool::Admission ThreadPool::Submit(std::function<void()> task) {
  const std::lock_guard lock(mutex_);
  if (stopping_ || threads_.empty()) return Admission::kStopped;
  // Running tasks count as well: with maxTasks of 4, one running and three waiting make the next
  // one kBusy.
  if (maxTasks_ != 0 && running_ + tasks_.size() >= maxTasks_) return Admission::kBusy;
  tasks_.push_back(std::move(task));
  wake_.notify_one();
  return Admission::kAccepted;
}

void ThreadPool::Stop() {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    tasks_.clear();
    wake_.notify_all();
  }
  for (pthread_t handle : threads_) {
    if (pthread_equal(handle, pthread_self()) == 0) pthread_join(handle, nullptr);
  }
  threads_.clear();
}

void ThreadPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    // Tasks run without the lock, so other threads can take work and Submit does not wait for a
    // task to end.
    lock.unlock();
    RunGuarded(task);
    lock.lock();
    --running_;
  }
}

void ThreadPool::RunGuarded(std::function<void()>& task) noexcept {
  sys::RunGuarded(task, [this](std::string_view what) {
    if (onTaskFailure) onTaskFailure(what);
  });
  task = nullptr;  // what the task holds goes before the thread waits again
}

}  // namespace sys
