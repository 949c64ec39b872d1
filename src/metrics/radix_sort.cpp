#include "metrics/radix_sort.hpp"

#include <algorithm>
#include <memory>

namespace metrics {
namespace {

// Orders label layouts of the same count by their label names in byte order.
int CompareLabelNames(const LabelLayout& a, const LabelLayout& b) {
  for (std::size_t i = 0; i < a.Count(); ++i) {
    if (int c = a.Name(i).compare(b.Name(i)); c != 0) return c;
  }
  return 0;
}

// Loads every head of the range from `offset` on, fetching the keys a few
// entries ahead.
void LoadHeads(std::vector<SortEntry>::iterator first, std::vector<SortEntry>::iterator last,
               std::size_t offset) noexcept {
  constexpr std::ptrdiff_t kAhead = 8;
  for (auto it = first; it != last; ++it) {
    if (last - it > kAhead) __builtin_prefetch(it[kAhead].record->Key() + offset);
    it->Load(offset);
  }
}

// A run of entries with equal label values: label names alone tell metrics
// apart, and among equal names every one after the first filed repeats it.
void OrderByLabelNames(std::vector<SortEntry>& order, std::size_t run, std::size_t runEnd,
                       std::vector<char>& repeat) {
  const auto runFirst = order.begin() + static_cast<std::ptrdiff_t>(run);
  const auto runLast = order.begin() + static_cast<std::ptrdiff_t>(runEnd);
  const auto byNames = [&](const SortEntry& a, const SortEntry& b) {
    const LabelLayout* x = a.record->layout;
    const LabelLayout* y = b.record->layout;
    return x != y && CompareLabelNames(*x, *y) < 0;
  };
  std::stable_sort(runFirst, runLast, byNames);
  for (std::size_t i = run + 1; i < runEnd; ++i) {
    const LabelLayout* x = order[i - 1].record->layout;
    const LabelLayout* y = order[i].record->layout;
    repeat[i] = x == y || CompareLabelNames(*x, *y) == 0;
  }
}

}  // namespace

void SortByHeads(SortEntry* first, SortEntry* last, SortEntry* spare) {
  const auto n = static_cast<std::size_t>(last - first);
  if (n <= 64) {
    std::sort(first, last);
    return;
  }
  // Bytes that all heads share cannot order them: start at the first that
  // differs somewhere.
  std::uint64_t differ[2] = {0, 0};
  for (const SortEntry* e = first + 1; e != last; ++e) {
    differ[0] |= e->head[0] ^ first->head[0];
    differ[1] |= e->head[1] ^ first->head[1];
  }
  if ((differ[0] | differ[1]) == 0) return;  // all equal, already in filing order
  const int word = differ[0] != 0 ? 0 : 1;
  const int shift = 56 - (std::countl_zero(differ[word]) & ~7);
  const auto digit = [&](const SortEntry& e) {
    return static_cast<std::uint8_t>(e.head[word] >> shift);
  };

  std::uint32_t starts[257] = {};
  for (const SortEntry* e = first; e != last; ++e) ++starts[digit(*e) + 1];
  for (int d = 0; d < 256; ++d) starts[d + 1] += starts[d];
  std::uint32_t next[256];
  std::memcpy(next, starts, sizeof next);
  for (const SortEntry* e = first; e != last; ++e) spare[next[digit(*e)]++] = *e;
  std::memcpy(first, spare, n * sizeof(SortEntry));

  // A bucket's heads agree up to and with this byte; the loop above found the
  // byte where they first may not.
  for (int d = 0; d < 256; ++d) {
    if (starts[d + 1] - starts[d] > 1) {
      SortByHeads(first + starts[d], first + starts[d + 1], spare);
    }
  }
}

void SortEntries(std::vector<SortEntry>& order, std::size_t shared, std::vector<char>& repeat) {
  struct Range {
    std::size_t begin, end, offset;
  };
  const auto spare = std::make_unique_for_overwrite<SortEntry[]>(order.size());
  const bool oneCount = std::all_of(order.begin(), order.end(), [&](const SortEntry& e) {
    return e.count == order.front().count;
  });
  std::vector<Range> pending{{0, order.size(), shared}};
  while (!pending.empty()) {
    const Range range = pending.back();
    pending.pop_back();
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(range.begin);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(range.end);
    LoadHeads(first, last, range.offset);
    // Within a run of equal heads every count is the same.
    if (oneCount || range.offset > shared) {
      SortByHeads(order.data() + range.begin, order.data() + range.end, spare.get());
    } else {
      std::sort(first, last);
    }
    for (std::size_t run = range.begin; run < range.end;) {
      std::size_t runEnd = run + 1;
      while (runEnd < range.end && order[runEnd].SameHead(order[run])) ++runEnd;
      if (runEnd - run > 1) {
        if (order[run].record->keySize > range.offset + 16) {
          pending.push_back({run, runEnd, range.offset + 16});
        } else {
          OrderByLabelNames(order, run, runEnd, repeat);
        }
      }
      run = runEnd;
    }
  }
}

}  // namespace metrics
