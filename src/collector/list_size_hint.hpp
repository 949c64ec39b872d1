#pragma once

#include <atomic>
#include <cstddef>

namespace collector {

// How many elements one operation's list held last time. The next reply's
// list takes about that room at once instead of growing by doubling: each
// step copies the list while the old and the new storage are both alive, so
// the large cluster's link list (100,000 records) would peak at 42 MiB where
// it needs 22 MiB. Cycles running side by side read and write it freely;
// any recent size will do.
class ListSizeHint {
 public:
  std::size_t Get() const noexcept { return last_.load(std::memory_order_relaxed); }
  void Set(std::size_t size) noexcept { last_.store(size, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> last_ = 0;
};

}  // namespace collector
