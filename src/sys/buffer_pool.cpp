#include "sys/buffer_pool.hpp"

#include <algorithm>
#include <new>
#include <utility>

namespace sys {
namespace {

bool ByCapacity(const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); }

}  // namespace

std::string BufferPool::Take(std::size_t bytes) {
  std::string buffer;
  // A small need never ties up a large buffer.
  if (bytes >= minBytes_) {
    const std::lock_guard lock(mutex_);
    auto fit = std::find_if(kept_.begin(), kept_.end(),
                            [bytes](const std::string& b) { return b.capacity() >= bytes; });
    if (fit != kept_.end()) {
      keptBytes_ -= fit->capacity();
      buffer = std::move(*fit);
      kept_.erase(fit);
      return buffer;
    }
  }
  try {
    buffer.reserve(bytes);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return buffer;
}

std::string BufferPool::TakeLargest() {
  const std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  std::string buffer = std::move(kept_.back());
  kept_.pop_back();
  keptBytes_ -= buffer.capacity();
  return buffer;
}

void BufferPool::Give(std::string&& buffer) {
  const std::size_t bytes = buffer.capacity();
  if (bytes < minBytes_ || bytes > maxKeptBytes_ || maxKept_ == 0) return;
  buffer.clear();
  std::vector<std::string> freed;  // released after the lock
  const std::lock_guard lock(mutex_);
  // Smaller buffers make room for a larger one; never the other way round.
  while (!kept_.empty() && kept_.front().capacity() < bytes &&
         (kept_.size() == maxKept_ || keptBytes_ + bytes > maxKeptBytes_)) {
    keptBytes_ -= kept_.front().capacity();
    try {
      freed.push_back(std::move(kept_.front()));
    } catch (const std::bad_alloc&) {
      // Freed under the lock, then.
    }
    kept_.erase(kept_.begin());
  }
  if (kept_.size() == maxKept_ || keptBytes_ + bytes > maxKeptBytes_) return;
  try {
    kept_.insert(std::upper_bound(kept_.begin(), kept_.end(), buffer, ByCapacity),
                 std::move(buffer));
    keptBytes_ += bytes;
  } catch (const std::bad_alloc&) {
    // Not kept, then; the buffer goes with its caller.
  }
}

void BufferPool::Release() {
  std::vector<std::string> freed;
  const std::lock_guard lock(mutex_);
  freed.swap(kept_);
  keptBytes_ = 0;
}

std::size_t BufferPool::KeptBytes() const {
  const std::lock_guard lock(mutex_);
  return keptBytes_;
}

}  // namespace sys
