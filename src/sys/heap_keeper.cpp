/*
 * Decides when free heap memory goes back to the system. End measures the heap and sets flags
 * under the mutex, then wakes the keeper's thread; Run reads those flags afresh after every
 * wake-up and does the trimming with the mutex released.
 */
#include "sys/heap_keeper.hpp"

#include <malloc.h>

#include <algorithm>
#include <new>

#include "sys/heap_trim.hpp"

namespace sys {

HeapKeeper::HeapKeeper() : HeapKeeper(Options{}) {}

// The thread is the last member declared, so everything Run uses is initialized before it starts.
HeapKeeper::HeapKeeper(Options options) : options_(options), thread_([this] { Run(); }) {}

HeapKeeper::~HeapKeeper() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void HeapKeeper::Begin() {
  const std::lock_guard lock(mutex_);
  ++running_;
}

void HeapKeeper::End() {
  const std::size_t heap = HeapBytes();
  {
    const std::lock_guard lock(mutex_);
    // An End without its Begin cannot push the count below zero.
    running_ = std::max(0, running_ - 1);
    lastEnd_ = std::chrono::steady_clock::now();
    idleTrimDue_ = true;
    // The usual size follows the heap slowly, so one huge burst stands out.
    const bool far = usualHeapBytes_ > 0 && heap > usualHeapBytes_ * options_.growthFactor &&
                     heap - usualHeapBytes_ > options_.minimumExcess;
    if (far) {
      trimNow_ = true;
    } else {
      // The first burst sets the usual size. After that, a usual 100 MiB and a burst of 180 give
      // (700 + 180) / 8 = 110 MiB; a far larger burst is left out of the average.
      usualHeapBytes_ = usualHeapBytes_ == 0 ? heap : (usualHeapBytes_ * 7 + heap) / 8;
    }
  }
  wake_.notify_all();
}

void HeapKeeper::OnTrim(std::function<void()> release) {
  const std::lock_guard lock(mutex_);
  releases_.push_back(std::move(release));
}

std::size_t HeapKeeper::Trims() const {
  const std::lock_guard lock(mutex_);
  return trims_;
}

void HeapKeeper::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (trimNow_) {
      trimNow_ = false;
    } else if (idleTrimDue_ && running_ == 0) {
      const auto due = lastEnd_ + options_.idle;
      if (std::chrono::steady_clock::now() < due) {
        // Work may begin or end during the wait, so the conditions are checked again from the top.
        wake_.wait_until(lock, due);
        continue;
      }
      idleTrimDue_ = false;
    } else {
      wake_.wait(lock);
      continue;
    }
    std::vector<std::function<void()>> releases;
    try {
      // Copied so that the callbacks run without the mutex: they may call OnTrim or Trims, and
      // Begin and End need not wait for a trim.
      releases = releases_;
    } catch (const std::bad_alloc&) {
      // Trims the heap alone this time.
    }
    lock.unlock();
    for (const auto& release : releases) release();
    TrimHeap();
    lock.lock();
    ++trims_;
  }
}

std::size_t HeapKeeper::HeapBytes() const {
  // What the heap holds from the system: the arenas and the large blocks
  // mapped on their own.
  const struct mallinfo2 info = mallinfo2();
  return info.arena + info.hblkhd;
}

}  // namespace sys
