#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace sys {

// Large buffers kept from one burst of work for the next, so that the next
// one writes into memory that is already mapped and resident instead of
// having the system map, fault in and zero it afresh. Buffers below
// `minBytes` are not worth it and are freed as usual; at most `maxKept` are
// kept, the largest ones, and no more than `maxKeptBytes` together.
// Thread-safe.
class BufferPool {
 public:
  BufferPool(std::size_t maxKept, std::size_t minBytes, std::size_t maxKeptBytes)
      : maxKept_(maxKept), minBytes_(minBytes), maxKeptBytes_(maxKeptBytes) {}
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty string with room for at least `bytes`: the smallest kept
  // buffer that has that room (for `bytes` of at least `minBytes`), or else a
  // new one. Without room to reserve
  // (out of memory) the string is just empty.
  std::string Take(std::size_t bytes);
  // An empty string holding the largest kept buffer, if any.
  std::string TakeLargest();
  // Keeps the storage of `buffer` (not its content) for a later Take.
  void Give(std::string&& buffer);
  // Frees every kept buffer.
  void Release();

  std::size_t KeptBytes() const;

 private:
  const std::size_t maxKept_;
  const std::size_t minBytes_;
  const std::size_t maxKeptBytes_;
  mutable std::mutex mutex_;
  std::size_t keptBytes_ = 0;
  std::vector<std::string> kept_;  // by capacity, smallest first
};

}  // namespace sys
