#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "metrics/key_arena.hpp"

namespace metrics {

inline std::uint64_t LoadBigEndian(const char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// One metric in the sort: 16 bytes of its key from some offset on, big-endian
// and zero-padded past the key's end, so that two integer comparisons stand
// for a memcmp of that stretch.
struct SortEntry {
  std::uint64_t head[2];
  const Record* record;
  std::uint32_t count;  // label count: fewer labels sort first
  std::uint32_t index;  // filing order within the family

  void Load(std::size_t offset) noexcept {
    const char* key = record->Key();
    const std::size_t size = record->keySize;
    if (size >= offset + 16) {
      head[0] = LoadBigEndian(key + offset);
      head[1] = LoadBigEndian(key + offset + 8);
      return;
    }
    char buffer[16] = {};
    if (offset < size) std::memcpy(buffer, key + offset, size - offset);
    head[0] = LoadBigEndian(buffer);
    head[1] = LoadBigEndian(buffer + 8);
  }
  bool SameHead(const SortEntry& o) const noexcept {
    return count == o.count && head[0] == o.head[0] && head[1] == o.head[1];
  }
  // Among equal heads the first filed comes first.
  bool operator<(const SortEntry& o) const noexcept {
    if (count != o.count) return count < o.count;
    if (head[0] != o.head[0]) return head[0] < o.head[0];
    if (head[1] != o.head[1]) return head[1] < o.head[1];
    return index < o.index;
  }
};

// Sorts entries of one label count that are in filing order by their heads,
// and keeps equal heads in filing order: a radix sort on the bytes of the
// heads from the most significant on, which unlike comparison sorting does
// not stall on a branch it cannot predict once per element and level. Small
// ranges go to std::sort. `spare` has room for the range.
void SortByHeads(SortEntry* first, SortEntry* last, SortEntry* spare);

// Sorts one family's entries, in filing order, into output order and marks,
// by position in `repeat`, each metric whose label set equals that of the one
// before it. `shared` is the number of leading bytes all the family's keys
// have in common.
//
// The entries are sorted on their 16-byte heads, taken after the bytes that
// every key of the family shares; each run of equal heads is then sorted
// again on the next 16 bytes of its keys, and so on until the keys end. Most
// metrics take part in one or two rounds, and each round orders integers
// held in the entries rather than bytes far apart in memory. Equal heads
// past the end of the keys mean equal label values.
void SortEntries(std::vector<SortEntry>& order, std::size_t shared, std::vector<char>& repeat);

}  // namespace metrics
