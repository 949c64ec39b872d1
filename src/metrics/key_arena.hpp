#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

// A filed metric as its family's key arena holds it: this header, then its
// sort key.
struct Record {
  const LabelLayout* layout;
  double value;
  std::uint64_t seq;  // arrival
  std::size_t keySize;

  const char* Key() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

// Holds one family's records in blocks that never move, so filing never
// copies what it already wrote.
class KeyArena {
 public:
  // Room for `size` bytes at an address fit for a Record.
  char* Reserve(std::size_t size) {
    if (static_cast<std::size_t>(end_ - at_) < size) AddBlock(size);
    return at_;
  }
  // Keeps what was written up to `end` of the room last reserved.
  void Commit(char* end) noexcept {
    const auto used = static_cast<std::size_t>(end - at_);
    at_ += std::min((used + alignof(Record) - 1) / alignof(Record) * alignof(Record),
                    static_cast<std::size_t>(end_ - at_));
  }

 private:
  // Starts a block with room for at least `size` bytes, each twice the one
  // before up to a limit.
  void AddBlock(std::size_t size);

  static constexpr std::size_t kLargest = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_ = 2048;
};

}  // namespace metrics
