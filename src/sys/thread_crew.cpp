/*
 * Runs tasks on detached threads and reuses the one that went idle last. Start either puts a task
 * into the Member of an idle thread and wakes it, or creates a thread whose Main loop runs the
 * task and then parks in idle_. One mutex guards idle_, size_, stopping_ and the hand-over to a
 * parked member. Detached threads cannot be joined, so the destructor waits on gone_ until size_
 * is 0.
 */
#include "sys/thread_crew.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>
#include <string>

namespace sys {

struct ThreadCrew::Member {
  ThreadCrew* crew;
  std::condition_variable wake;
  std::function<void()> task;  // set while the member is handed work
};

ThreadCrew::ThreadCrew(std::size_t stackBytes, std::chrono::milliseconds linger)
    : stackBytes_(stackBytes), linger_(linger) {}

ThreadCrew::~ThreadCrew() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  for (Member* member : idle_) member->wake.notify_one();
  gone_.wait(lock, [this] { return size_ == 0; });
}

MaybeError ThreadCrew::Start(std::function<void()> task) {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      Member* member = idle_.back();
      idle_.pop_back();
      member->task = std::move(task);
      member->wake.notify_one();
      return std::nullopt;
    }
    // Counted before the thread exists, because a new thread may finish and lower the count before
    // pthread_create has even returned.
    ++size_;
  }
  auto member = std::make_unique<Member>();
  member->crew = this;
  member->task = std::move(task);
  pthread_attr_t attributes;
  int code = pthread_attr_init(&attributes);
  if (code == 0) {
    if (stackBytes_ > 0) code = pthread_attr_setstacksize(&attributes, stackBytes_);
    if (code == 0) code = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (code == 0) code = pthread_create(&thread, &attributes, &ThreadCrew::Main, member.get());
    pthread_attr_destroy(&attributes);
  }
  if (code != 0) {
    const std::lock_guard lock(mutex_);
    --size_;
    return Error{std::strerror(code)};
  }
  (void)member.release();  // the thread owns it now
  return std::nullopt;
}

std::size_t ThreadCrew::Size() const {
  const std::lock_guard lock(mutex_);
  return size_;
}

std::size_t ThreadCrew::Idle() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

void* ThreadCrew::Main(void* argument) {
  std::unique_ptr<Member> member(static_cast<Member*>(argument));
  ThreadCrew& crew = *member->crew;
  for (;;) {
    std::function<void()> task = std::move(member->task);
    member->task = nullptr;
    task();
    // Destroys what the task captured while the mutex is free, so a captured object's destructor
    // may call into the crew without deadlock.
    task = nullptr;
    std::unique_lock lock(crew.mutex_);
    bool handed = false;
    if (!crew.stopping_) {
      crew.idle_.push_back(member.get());
      handed = member->wake.wait_for(lock, crew.linger_,
                                     [&] { return bool(member->task) || crew.stopping_; });
      // A stop also ends the wait, but a task handed over before it still runs.
      handed = handed && bool(member->task);
    }
    if (!handed) {
      // Nobody took this member in the meantime (that would have set a task).
      std::erase(crew.idle_, member.get());
      // The last word on the crew: once the count is down, the crew may go.
      if (--crew.size_ == 0 && crew.stopping_) crew.gone_.notify_all();
      return nullptr;
    }
  }
}

void RunAll(ThreadCrew& crew, std::vector<std::function<void()>>& tasks) {
  Countdown done(tasks.size());
  std::vector<std::function<void()>*> here;
  for (auto& task : tasks) {
    // A returned value means failure. The references to `task` and `done` stay good because Wait
    // returns only after the last Done.
    if (crew.Start([&task, &done] {
          task();
          done.Done();
        })) {
      here.push_back(&task);
    }
  }
  // Left until every Start has been tried, so work done here does not delay the crew's threads.
  for (auto* task : here) {
    (*task)();
    done.Done();
  }
  done.Wait();
}

}  // namespace sys
