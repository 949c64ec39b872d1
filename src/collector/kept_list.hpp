#pragma once

#include <any>
#include <mutex>
#include <utility>

namespace collector {

// The list one operation decoded last, emptied but with its room, kept for
// the same operation's next reply: a large list is then decoded into memory
// that is resident already instead of growing step by step into fresh pages.
// Scrapes running at the same time simply find it taken and start afresh.
class KeptList {
 public:
  // The kept list if it is one of type List, else an empty one.
  template <class List>
  List Take() {
    const std::lock_guard lock(mutex_);
    List taken;
    if (auto* kept = std::any_cast<List>(&slot_)) {
      taken = std::move(*kept);
      slot_.reset();
    }
    return taken;
  }

  template <class List>
  void Give(List&& list) {
    list.clear();
    std::any replaced;  // whatever was kept before goes after the lock
    const std::lock_guard lock(mutex_);
    replaced = std::exchange(slot_, std::any(std::move(list)));
  }

  void Release() {
    std::any released;
    const std::lock_guard lock(mutex_);
    released.swap(slot_);
  }

 private:
  std::mutex mutex_;
  std::any slot_;
};

}  // namespace collector
