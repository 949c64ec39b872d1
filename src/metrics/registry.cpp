#include "metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_set>

#include "metrics/render.hpp"
#include "text/quote.hpp"

namespace metrics {
namespace {

std::vector<std::string> Sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::string Braced(const std::vector<std::string>& names) {
  return fmt::format("{{{}}}", fmt::join(names, ", "));
}

struct DescCollector final : DescSink {
  std::vector<DescPtr> descs;
  void Send(const DescPtr& d) override { descs.push_back(d); }
};

void AppendLabelValue(std::string& bytes, std::string_view value) {
  const auto size = static_cast<std::uint32_t>(value.size());
  bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
  bytes.append(value);
}

// A metric's sort key: its label values in name order, each followed by 00 00,
// with a 00 byte inside a value written as 00 01. A plain byte comparison of
// two keys with the same label count orders them as the label values compare
// label by label, and no such key is a proper prefix of another. The key is
// also the only copy of the label values until the family is sorted.
char* WriteSortKeyPart(char* at, std::string_view value) noexcept {
  // Label values are short and almost never hold a 00 byte: one pass that
  // copies and escapes beats a search followed by a copy.
  for (const char c : value) {
    *at++ = c;
    if (c == '\0') [[unlikely]]
      *at++ = '\1';
  }
  *at++ = '\0';
  *at++ = '\0';
  return at;
}

// Writes the values of a whole sort key as label bytes (size, then bytes, for
// each value) and returns the end of what it wrote, which is never more than
// the key's size plus two bytes per value.
char* WriteLabelBytesOfKey(char* out, const char* key, std::size_t size) noexcept {
  const char* const keyEnd = key + size;
  while (key < keyEnd) {
    char* const sizeAt = out;
    out += sizeof(std::uint32_t);
    for (;;) {
      const char c = *key++;
      if (c == '\0') {
        if (*key++ == '\0') break;  // 00 01 stands for a 00 byte
      }
      *out++ = c;
    }
    const auto valueSize = static_cast<std::uint32_t>(out - sizeAt - sizeof(std::uint32_t));
    std::memcpy(sizeAt, &valueSize, sizeof valueSize);
  }
  return out;
}

void AppendLabelBytesOfKey(std::string& bytes, const char* key, std::size_t size) {
  const std::size_t at = bytes.size();
  bytes.resize(at + 2 * size);
  bytes.resize(
      static_cast<std::size_t>(WriteLabelBytesOfKey(bytes.data() + at, key, size) - bytes.data()));
}

// How many of the first `limit` bytes of `a` and `b` are equal.
std::size_t SharedPrefix(const char* a, const char* b, std::size_t limit) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(x ^ y) / 8);
      } else {
        return i + static_cast<std::size_t>(std::countl_zero(x ^ y) / 8);
      }
    }
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

std::uint64_t LoadBigEndian(const char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// A filed metric as its family's key arena holds it: this header, then its
// sort key.
struct Record {
  const LabelLayout* layout;
  double value;
  std::uint64_t seq;  // arrival
  std::size_t keySize;

  const char* Key() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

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

// Orders label layouts of the same count by their label names in byte order.
int CompareLabelNames(const LabelLayout& a, const LabelLayout& b) {
  for (std::size_t i = 0; i < a.Count(); ++i) {
    if (int c = a.Name(i).compare(b.Name(i)); c != 0) return c;
  }
  return 0;
}

// Holds one family's records in blocks that never move, so filing never
// copies what it already wrote.
class KeyArena {
 public:
  // Room for `size` bytes at an address fit for a Record.
  char* Reserve(std::size_t size) {
    if (static_cast<std::size_t>(end_ - at_) < size) {
      next_ = std::min<std::size_t>(next_ * 2, kLargest);
      const std::size_t block = std::max(next_, size);
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
      at_ = blocks_.back().get();
      end_ = at_ + block;
    }
    return at_;
  }
  void Commit(char* end) noexcept {
    const auto used = static_cast<std::size_t>(end - at_);
    at_ += std::min((used + alignof(Record) - 1) / alignof(Record) * alignof(Record),
                    static_cast<std::size_t>(end_ - at_));
  }

 private:
  static constexpr std::size_t kLargest = std::size_t{1} << 20;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_ = 2048;
};

// The registry's metric sink for one gather: each sample is tested and filed
// under its metric name the moment it arrives, from whichever thread sends it.
// Its label values are written into its sort key while the sender's strings
// are still warm in the cache, and the sample itself is let go.
class Filer final : public MetricSink {
 public:
  void Send(Sample&& s) override {
    std::lock_guard lock(mutex_);
    const std::uint64_t seq = next_++;
    if (!s.desc) {
      errors_.push_back({seq, "collected a sample without a descriptor"});
      return;
    }
    const Desc& desc = *s.desc;
    if (!desc.invalid.empty()) {
      errors_.push_back({seq, desc.invalid});
      return;
    }
    if (s.labelValues.size() != desc.labelNames.size()) {
      errors_.push_back(
          {seq, fmt::format("collected metric {} has {} label values but {} label names",
                            desc.fqName, s.labelValues.size(), desc.labelNames.size())});
      return;
    }
    std::size_t valueBytes = 0;
    for (const std::string& v : s.labelValues) {
      if (v.size() > std::numeric_limits<std::uint32_t>::max()) {
        errors_.push_back({seq, fmt::format("collected metric {} has a label value of {} bytes",
                                            desc.fqName, v.size())});
        return;
      }
      valueBytes += v.size();
    }

    // Samples of one descriptor tend to come in runs.
    if (&desc != lastDesc_) {
      const auto [found, fresh] = layoutByDesc_.try_emplace(&desc, 0u);
      if (fresh) found->second = AddLayout(s.desc, s.type);
      lastDesc_ = &desc;
      lastLayout_ = found->second;
    }
    const LayoutInfo& info = layoutInfo_[lastLayout_];
    const LabelLayout* layout = layouts_[lastLayout_].get();
    Building& family = families_[info.family];
    const double value = s.live != nullptr ? s.live->Value() : s.value;

    if (info.helpDiffers || s.type != family.out.type) [[unlikely]] {
      MetricFamily alone;
      for (std::size_t i = 0; i < layout->Count(); ++i) {
        AppendLabelValue(alone.labelBytes, s.labelValues[layout->byName[i]]);
      }
      const std::string rendered = RenderMetric(alone, Metric{layout, 0, value}, s.type);
      const MetricFamily& out = family.out;
      errors_.push_back(
          {seq,
           info.helpDiffers
               ? fmt::format("collected metric {} {} has help {} but should have {}", desc.fqName,
                             rendered, text::Quote(desc.help), text::Quote(out.help))
               : fmt::format("collected metric {} {} should be a {}", desc.fqName, rendered,
                             KindName(out.type))});
      return;
    }

    const std::size_t count = layout->Count();
    char* const at = family.keys.Reserve(sizeof(Record) + 2 * valueBytes + 2 * count);
    char* const key = at + sizeof(Record);
    char* end = key;
    for (std::size_t i = 0; i < count; ++i) {
      end = WriteSortKeyPart(end, s.labelValues[layout->byName[i]]);
    }
    family.keys.Commit(end);
    const auto keySize = static_cast<std::size_t>(end - key);
    const Record* record = new (at) Record{layout, value, seq, keySize};
    if (family.entries.empty()) {
      family.shared = keySize;
    } else {
      family.shared =
          SharedPrefix(family.entries.front().record->Key(), key, std::min(family.shared, keySize));
    }
    SortEntry entry;
    entry.record = record;
    entry.count = static_cast<std::uint32_t>(count);
    entry.index = static_cast<std::uint32_t>(family.entries.size());
    family.entries.push_back(entry);
    family.labelBytes += valueBytes + count * sizeof(std::uint32_t);
  }

  Gathered Finish() {
    Gathered result;
    for (Building& family : families_) FindDuplicatesAndSort(family);
    std::sort(families_.begin(), families_.end(),
              [](const Building& a, const Building& b) { return a.out.name < b.out.name; });
    result.families.reserve(families_.size());
    for (Building& family : families_) result.families.push_back(std::move(family.out));

    // The messages in the order their samples arrived.
    std::stable_sort(errors_.begin(), errors_.end(),
                     [](const Failure& a, const Failure& b) { return a.seq < b.seq; });
    result.errors.reserve(errors_.size());
    for (Failure& failure : errors_) result.errors.push_back(std::move(failure.text));
    result.layouts = std::move(layouts_);
    return result;
  }

 private:
  struct LayoutInfo {
    std::uint32_t family;
    bool helpDiffers;
  };
  struct Building {
    MetricFamily out;                // name, help and kind until sorted
    std::vector<SortEntry> entries;  // one per filed metric, in filing order
    std::size_t shared = 0;          // leading bytes all its keys have in common
    KeyArena keys;
    std::size_t labelBytes = 0;  // what the filed metrics take in label bytes
  };
  struct Failure {
    std::uint64_t seq;
    std::string text;
  };

  std::uint32_t AddLayout(const DescPtr& desc, ValueType firstType) {
    auto layout = std::make_unique<LabelLayout>();
    layout->desc = desc;
    layout->byName.resize(desc->labelNames.size());
    std::iota(layout->byName.begin(), layout->byName.end(), 0u);
    std::sort(layout->byName.begin(), layout->byName.end(), [&](std::uint32_t a, std::uint32_t b) {
      return desc->labelNames[a] < desc->labelNames[b];
    });

    LayoutInfo info{};
    const auto [found, fresh] =
        familyByName_.try_emplace(desc->fqName, static_cast<std::uint32_t>(families_.size()));
    if (fresh) {
      // The family takes its help and kind from the first sample filed under
      // its name, which therefore cannot mismatch them.
      Building family;
      family.out.name = desc->fqName;
      family.out.help = desc->help;
      family.out.type = firstType;
      families_.push_back(std::move(family));
    } else {
      info.helpDiffers = families_[found->second].out.help != desc->help;
    }
    info.family = found->second;
    layouts_.push_back(std::move(layout));
    layoutInfo_.push_back(info);
    return static_cast<std::uint32_t>(layouts_.size() - 1);
  }

  // Sorts the family's entries into output order and marks, by position, each
  // metric whose label set equals that of the one before it.
  //
  // The entries are sorted on their 16-byte heads, taken after the bytes that
  // every key of the family shares; each run of equal heads is then sorted
  // again on the next 16 bytes of its keys, and so on until the keys end. Most
  // metrics take part in one or two rounds, and each round orders integers
  // held in the entries rather than bytes far apart in memory. Equal heads
  // past the end of the keys mean equal label values.
  static void SortEntries(std::vector<SortEntry>& order, std::size_t shared,
                          std::vector<char>& repeat) {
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
      constexpr std::ptrdiff_t kAhead = 8;
      for (auto it = first; it != last; ++it) {
        if (last - it > kAhead) __builtin_prefetch(it[kAhead].record->Key() + range.offset);
        it->Load(range.offset);
      }
      // Within a run of equal heads every count is the same.
      if (oneCount || range.offset > shared) {
        SortByHeads(&*first, &*last, spare.get());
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
            // Equal label values: label names alone tell metrics apart, and
            // among equal names every one after the first filed repeats it.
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
        }
        run = runEnd;
      }
    }
  }

  void FindDuplicatesAndSort(Building& family) {
    MetricFamily& out = family.out;
    std::vector<SortEntry> order = std::move(family.entries);
    std::vector<char> repeat(order.size(), 0);
    SortEntries(order, family.shared, repeat);

    // Metrics and their label bytes both written in output order, so the
    // encoders read memory front to back.
    out.metrics.reserve(order.size());
    out.labelBytes.resize(family.labelBytes);
    char* bytes = out.labelBytes.data();
    constexpr std::size_t kAhead = 8;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i + kAhead < order.size()) __builtin_prefetch(order[i + kAhead].record);
      const Record& metric = *order[i].record;
      if (repeat[i]) {
        MetricFamily alone;
        AppendLabelBytesOfKey(alone.labelBytes, metric.Key(), metric.keySize);
        errors_.push_back(
            {metric.seq,
             fmt::format("collected metric {} {{ {}}} was collected before with the "
                         "same name and label values",
                         text::Quote(out.name),
                         RenderMetric(alone, Metric{metric.layout, 0, metric.value}, out.type))});
        continue;
      }
      out.metrics.push_back(
          {metric.layout, static_cast<std::size_t>(bytes - out.labelBytes.data()), metric.value});
      bytes = WriteLabelBytesOfKey(bytes, metric.Key(), metric.keySize);
    }
    out.labelBytes.resize(static_cast<std::size_t>(bytes - out.labelBytes.data()));
    family.keys = {};
  }

  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<Building> families_;
  std::unordered_map<std::string_view, std::uint32_t> familyByName_;  // views into layouts' descs
  std::unordered_map<const Desc*, std::uint32_t> layoutByDesc_;
  const Desc* lastDesc_ = nullptr;
  std::uint32_t lastLayout_ = 0;
  std::vector<std::unique_ptr<LabelLayout>> layouts_;
  std::vector<LayoutInfo> layoutInfo_;
  std::vector<Failure> errors_;
};

}  // namespace

std::string ErrorText(const std::vector<std::string>& errors) {
  if (errors.size() == 1) return errors.front();
  std::string out = fmt::format("{} error(s) occurred:", errors.size());
  for (const std::string& e : errors) {
    out += "\n* ";
    out += e;
  }
  return out;
}

std::optional<std::string> Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return "cannot register a missing collector";
  // Exclusive until Describe is done, so no gather sees a half-registered
  // collector.
  std::unique_lock lock(mutex_);
  if (std::find(collectors_.begin(), collectors_.end(), collector) != collectors_.end()) {
    return "the collector is already registered";
  }

  DescCollector sink;
  collector->Describe(sink);

  std::unordered_map<std::string, Announced> added;
  std::unordered_set<const Desc*> seen;
  for (const DescPtr& desc : sink.descs) {
    if (!desc) return "the collector described a metric without a descriptor";
    if (!seen.insert(desc.get()).second) continue;
    if (!desc->invalid.empty()) return desc->invalid;

    Announced candidate{desc->help, Sorted(desc->labelNames), collector.get()};
    if (const auto it = announced_.find(desc->fqName); it != announced_.end()) {
      return "metric " + text::Quote(desc->fqName) + " is already registered by another collector";
    }
    const auto [it, fresh] = added.try_emplace(desc->fqName, candidate);
    if (!fresh && (it->second.help != candidate.help ||
                   it->second.sortedLabelNames != candidate.sortedLabelNames)) {
      return fmt::format(
          "metric {} is described with help {} and label names {} but also with help {} and "
          "label names {}",
          text::Quote(desc->fqName), text::Quote(it->second.help),
          Braced(it->second.sortedLabelNames), text::Quote(candidate.help),
          Braced(candidate.sortedLabelNames));
    }
  }

  announced_.merge(added);
  collectors_.push_back(std::move(collector));
  return std::nullopt;
}

Gathered Registry::Gather(const GatherContext& context) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mutex_);
    collectors = collectors_;
  }

  Filer filer;
  {
    // Collectors run side by side; the last one on this thread.
    std::vector<std::jthread> others;
    for (std::size_t i = 0; i + 1 < collectors.size(); ++i) {
      try {
        others.emplace_back([&, i] { collectors[i]->Collect(filer, context); });
      } catch (const std::system_error&) {
        collectors[i]->Collect(filer, context);
      }
    }
    if (!collectors.empty()) collectors.back()->Collect(filer, context);
  }
  return filer.Finish();
}

}  // namespace metrics
