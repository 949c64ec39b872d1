/*
 * Makes blocks of 4096 bytes, doubling up to 1 MiB, or larger when one request needs more.
 */
#include "metrics/key_arena.hpp"

namespace metrics {

void KeyArena::AddBlock(std::size_t size) {
  next_ = std::min<std::size_t>(next_ * 2, kLargest);
  const std::size_t block = std::max(next_, size);
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
  at_ = blocks_.back().get();
  end_ = at_ + block;
}

}  // namespace metrics
