#include "metrics/gather_sink.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "metrics/render.hpp"
#include "metrics/sort_key.hpp"
#include "text/quote.hpp"

namespace metrics {
namespace {

// Writes a 32-bit length in the machine's byte order, then the bytes: "ab" takes 6 bytes. Refusal
// has already turned away values too long for that length.
void AppendLabelValue(std::string& bytes, std::string_view value) {
  const auto size = static_cast<std::uint32_t>(value.size());
  bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
  bytes.append(value);
}

}  // namespace

void GatherSink::Send(Sample&& s) {
  std::lock_guard lock(mutex_);
  // Refused samples use up a number too, so failures found here and repeats found in Finish can be
  // put in one order of arrival.
  const std::uint64_t seq = next_++;
  std::size_t valueBytes = 0;
  if (std::optional<std::string> refusal = Refusal(s, valueBytes)) {
    errors_.push_back({seq, std::move(*refusal)});
    return;
  }
  const std::uint32_t layoutIndex = LayoutOf(s);
  const LayoutInfo& info = layoutInfo_[layoutIndex];
  const LabelLayout& layout = *layouts_[layoutIndex];
  Building& family = families_[info.family];
  // A live value is read once, so a failure text and a filed record show the number seen at this
  // moment.
  const double value = s.live != nullptr ? s.live->Value() : s.value;
  // Help is compared once per descriptor, but the kind on each sample, since samples of one
  // descriptor may differ in kind.
  if (info.helpDiffers || s.type != family.out.type) [[unlikely]] {
    errors_.push_back({seq, MismatchText(s, layout, value, info.helpDiffers, family.out)});
    return;
  }
  File(family, layout, s, value, seq, valueBytes);
}

std::optional<std::string> GatherSink::Refusal(const Sample& s, std::size_t& valueBytes) {
  if (!s.desc) return "collected a sample without a descriptor";
  const Desc& desc = *s.desc;
  if (!desc.invalid.empty()) return desc.invalid;
  if (s.labelValues.size() != desc.labelNames.size()) {
    return fmt::format("collected metric {} has {} label values but {} label names", desc.fqName,
                       s.labelValues.size(), desc.labelNames.size());
  }
  for (const std::string& v : s.labelValues) {
    if (v.size() > std::numeric_limits<std::uint32_t>::max()) {
      return fmt::format("collected metric {} has a label value of {} bytes", desc.fqName,
                         v.size());
    }
    // Adds to what the caller passed in, so Send starts it at zero.
    valueBytes += v.size();
  }
  return std::nullopt;
}

std::uint32_t GatherSink::LayoutOf(const Sample& s) {
  // Samples of one descriptor tend to come in runs.
  if (s.desc.get() != lastDesc_) {
    // A layout is known under its descriptor only once it is whole, so a
    // sample that runs out of memory on the way leaves no half of one.
    auto found = layoutByDesc_.find(s.desc.get());
    if (found == layoutByDesc_.end()) {
      found = layoutByDesc_.emplace(s.desc.get(), AddLayout(s.desc, s.type)).first;
    }
    lastDesc_ = s.desc.get();
    lastLayout_ = found->second;
  }
  return lastLayout_;
}

std::uint32_t GatherSink::AddLayout(const DescPtr& desc, ValueType firstType) {
  auto layout = std::make_unique<LabelLayout>();
  layout->desc = desc;
  layout->byName.resize(desc->labelNames.size());
  std::iota(layout->byName.begin(), layout->byName.end(), 0u);
  std::sort(layout->byName.begin(), layout->byName.end(), [&](std::uint32_t a, std::uint32_t b) {
    return desc->labelNames[a] < desc->labelNames[b];
  });

  // Everything that may run out of memory comes before the first change, so
  // a failure leaves the sink as it was.
  layouts_.reserve(layouts_.size() + 1);
  layoutInfo_.reserve(layoutInfo_.size() + 1);
  families_.reserve(families_.size() + 1);
  Building family;
  if (!familyByName_.contains(desc->fqName)) {
    family.out.name = desc->fqName;
    family.out.help = desc->help;
  }
  LayoutInfo info{};
  const auto [found, fresh] =
      familyByName_.try_emplace(desc->fqName, static_cast<std::uint32_t>(families_.size()));
  if (fresh) {
    // The family takes its help and kind from the first sample filed under
    // its name, which therefore cannot mismatch them.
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

std::string GatherSink::MismatchText(const Sample& s, const LabelLayout& layout, double value,
                                     bool helpDiffers, const MetricFamily& family) {
  const Desc& desc = *s.desc;
  // The sample is not filed, so a throwaway family holds its label bytes at offset 0 for
  // RenderMetric to read.
  MetricFamily alone;
  for (std::size_t i = 0; i < layout.Count(); ++i) {
    AppendLabelValue(alone.labelBytes, s.labelValues[layout.byName[i]]);
  }
  const std::string rendered = RenderMetric(alone, Metric{&layout, 0, value}, s.type);
  return helpDiffers
             ? fmt::format("collected metric {} {} has help {} but should have {}", desc.fqName,
                           rendered, text::Quote(desc.help), text::Quote(family.help))
             : fmt::format("collected metric {} {} should be a {}", desc.fqName, rendered,
                           KindName(family.type));
}

void GatherSink::File(Building& family, const LabelLayout& layout, const Sample& s, double value,
                      std::uint64_t seq, std::size_t valueBytes) {
  const std::size_t count = layout.Count();
  // The key's real length is known only once it is written, so this reserves the largest it can be
  // and Commit keeps just the used part.
  char* const at = family.keys.Reserve(sizeof(Record) + MaxSortKeySize(valueBytes, count));
  char* const key = at + sizeof(Record);
  char* end = key;
  for (std::size_t i = 0; i < count; ++i) {
    end = WriteSortKeyPart(end, s.labelValues[layout.byName[i]]);
  }
  family.keys.Commit(end);
  const auto keySize = static_cast<std::size_t>(end - key);
  const Record* record = new (at) Record{&layout, value, seq, keySize};
  if (family.entries.empty()) {
    family.shared = keySize;
  } else {
    // Comparing with the first key is enough, because all earlier keys agree with it on the shared
    // bytes. Key bytes "abc" and "abd" give 2, and a later "ax" lowers it to 1.
    family.shared =
        SharedPrefix(family.entries.front().record->Key(), key, std::min(family.shared, keySize));
  }
  SortEntry entry;
  entry.record = record;
  entry.count = static_cast<std::uint32_t>(count);
  entry.index = static_cast<std::uint32_t>(family.entries.size());
  family.entries.push_back(entry);
  // Each value takes its bytes plus a 4-byte length: values of 2 and 3 bytes add 5 + 2 * 4 = 13.
  family.labelBytes += valueBytes + count * sizeof(std::uint32_t);
}

Gathered GatherSink::Finish() {
  Gathered result;
  // Has to come before the failures are sorted, as it adds one for each repeat.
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
  // Each metric points to its layout, so the layouts must live as long as the families they leave
  // with.
  result.layouts = std::move(layouts_);
  return result;
}

void GatherSink::FindDuplicatesAndSort(Building& family) {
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
    // Records lie in filing order, so a walk in sorted order jumps about in memory; each is
    // requested eight steps ahead.
    if (i + kAhead < order.size()) __builtin_prefetch(order[i + kAhead].record);
    const Record& metric = *order[i].record;
    if (repeat[i]) {
      MetricFamily alone;
      // The sender's strings are gone by now, so the label values are recovered from the sort key.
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
  // Repeats were counted in the size but wrote nothing here, so the unused tail is cut off.
  out.labelBytes.resize(static_cast<std::size_t>(bytes - out.labelBytes.data()));
  // The finished metrics refer to layouts and label bytes, not to records, so the keys can be
  // freed before the next family is sorted.
  family.keys = {};
}

}  // namespace metrics
