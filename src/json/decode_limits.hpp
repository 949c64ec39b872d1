#pragma once

#include <cstddef>
#include <limits>

#include "sys/memory_budget.hpp"

namespace json {

// How much one decode may bind into its records, so that a small body cannot
// turn into a huge structure: a list of empty objects is a few bytes per
// element on the wire and a whole record each once decoded. Values that are
// skipped (no field reads them) cost nothing.
struct DecodeLimits {
  // Elements of all the lists bound, counted over the whole value.
  std::size_t maxElements = std::numeric_limits<std::size_t>::max();
  // Bytes the bound lists and texts take: list storage as it grows (spare
  // room included) plus the length of every text.
  std::size_t maxBytes = std::numeric_limits<std::size_t>::max();
  // Memory shared beyond this decode: every byte counted against maxBytes is
  // taken from it too, list storage before it is made; none: no such room.
  sys::MemoryClaim* room = nullptr;
};

// kRoom: `room` had no more.
enum class LimitHit { kNone, kElements, kBytes, kRoom };

// What one decode bound, filled in as it goes. On a limit failure `hit` names
// the limit and the counts stop just past it.
struct DecodeUsage {
  std::size_t elements = 0;
  std::size_t bytes = 0;
  LimitHit hit = LimitHit::kNone;
};

}  // namespace json
