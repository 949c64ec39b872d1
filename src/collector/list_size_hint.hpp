#pragma once

#include <atomic>
#include <cstddef>

namespace collector {

// How many elements one operation's list held last time. The next reply's
// list takes that room at once instead of growing step by step, which would
// copy every element and fault in fresh pages at each step.
class ListSizeHint {
 public:
  std::size_t Get() const noexcept { return last_.load(std::memory_order_relaxed); }
  void Set(std::size_t size) noexcept { last_.store(size, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> last_ = 0;
};

}  // namespace collector
