#include "metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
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

// Orders two metrics of one family by their label values, label by label in
// name order, fewer labels first; label names only tell apart equal values
// under different names. Zero when the two are duplicates.
int CompareLabels(const MetricFamily& family, const Metric& a, const Metric& b) {
  const std::size_t n = a.layout->Count();
  if (n != b.layout->Count()) return n < b.layout->Count() ? -1 : 1;
  LabelValueReader x = family.Values(a);
  LabelValueReader y = family.Values(b);
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = x.Next().compare(y.Next()); c != 0) return c;
  }
  if (a.layout != b.layout) {
    for (std::size_t i = 0; i < n; ++i) {
      if (int c = a.layout->Name(i).compare(b.layout->Name(i)); c != 0) return c;
    }
  }
  return 0;
}

void AppendLabelValue(std::string& bytes, std::string_view value) {
  const auto size = static_cast<std::uint32_t>(value.size());
  bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
  bytes.append(value);
}

std::size_t LabelBytesOf(const MetricFamily& family, const Metric& m) {
  LabelValueReader reader = family.Values(m);
  std::size_t size = 0;
  for (std::size_t i = 0; i < m.layout->Count(); ++i) {
    size += sizeof(std::uint32_t) + reader.Next().size();
  }
  return size;
}

// Every metric's label values as one byte string, so that a single memcmp
// orders two metrics with the same label count: the values in name order, each
// followed by 00 00, with a 00 byte inside a value written as 00 01. Built by
// one front-to-back pass over the family's label bytes; most comparisons of
// the sort are settled by the label count and the first 16 bytes, kept beside
// the index, and the rest read one short run of bytes each.
class SortKeys {
 public:
  struct Entry {
    std::uint64_t head[2];  // the key's first 16 bytes, big-endian, zero-padded
    std::uint32_t count;
    std::uint32_t index;
  };

  explicit SortKeys(const MetricFamily& family) {
    bytes_.reserve(family.labelBytes.size() + 8 * family.metrics.size());
    spans_.reserve(family.metrics.size());
    entries_.reserve(family.metrics.size());
    for (std::uint32_t index = 0; index < family.metrics.size(); ++index) {
      const Metric& metric = family.metrics[index];
      const std::size_t start = bytes_.size();
      const auto count = static_cast<std::uint32_t>(metric.layout->Count());
      LabelValueReader values = family.Values(metric);
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::string_view value = values.Next();
        if (value.find('\0') == std::string_view::npos) {
          bytes_ += value;
        } else {
          for (const char c : value) {
            bytes_ += c;
            if (c == '\0') bytes_ += '\1';
          }
        }
        bytes_.append(2, '\0');
      }
      spans_.push_back({start, bytes_.size() - start});
    }
    for (std::uint32_t index = 0; index < spans_.size(); ++index) {
      Entry entry{{0, 0}, static_cast<std::uint32_t>(family.metrics[index].layout->Count()), index};
      const Span& span = spans_[index];
      for (std::size_t i = 0; i < 16; ++i) {
        const unsigned char byte =
            i < span.length ? static_cast<unsigned char>(bytes_[span.start + i]) : 0;
        entry.head[i / 8] = entry.head[i / 8] << 8 | byte;
      }
      entries_.push_back(entry);
    }
  }

  std::vector<Entry>& Entries() { return entries_; }

  // Orders by label count and values only; zero for equal label values.
  int Compare(const Entry& a, const Entry& b) const {
    if (a.count != b.count) return a.count < b.count ? -1 : 1;
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0] ? -1 : 1;
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1] ? -1 : 1;
    const Span& x = spans_[a.index];
    const Span& y = spans_[b.index];
    const int c =
        std::memcmp(bytes_.data() + x.start, bytes_.data() + y.start, std::min(x.length, y.length));
    if (c != 0) return c;
    return x.length == y.length ? 0 : (x.length < y.length ? -1 : 1);
  }

 private:
  struct Span {
    std::size_t start;
    std::size_t length;
  };
  std::string bytes_;
  std::vector<Span> spans_;
  std::vector<Entry> entries_;
};

// The registry's metric sink for one gather: each sample is tested and filed
// under its metric name the moment it arrives, from whichever thread sends it.
// Its label values are copied while the sender's strings are still warm in the
// cache, and the sample itself is let go.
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
    for (const std::string& v : s.labelValues) {
      if (v.size() > std::numeric_limits<std::uint32_t>::max()) {
        errors_.push_back({seq, fmt::format("collected metric {} has a label value of {} bytes",
                                            desc.fqName, v.size())});
        return;
      }
    }

    const auto [found, fresh] = layoutByDesc_.try_emplace(&desc, 0u);
    if (fresh) found->second = AddLayout(s.desc, s.type);
    const LayoutInfo& info = layoutInfo_[found->second];
    const LabelLayout* layout = layouts_[found->second].get();
    Building& family = families_[info.family];
    MetricFamily& out = family.out;

    Metric metric{layout, out.labelBytes.size(), s.live != nullptr ? s.live->Value() : s.value};
    for (std::size_t i = 0; i < layout->Count(); ++i) {
      AppendLabelValue(out.labelBytes, s.labelValues[layout->byName[i]]);
    }
    if (info.helpDiffers || s.type != out.type) {
      const std::string rendered = RenderMetric(out, metric, s.type);
      out.labelBytes.resize(metric.labelsAt);
      errors_.push_back(
          {seq,
           info.helpDiffers
               ? fmt::format("collected metric {} {} has help {} but should have {}", desc.fqName,
                             rendered, text::Quote(desc.help), text::Quote(out.help))
               : fmt::format("collected metric {} {} should be a {}", desc.fqName, rendered,
                             KindName(out.type))});
      return;
    }
    out.metrics.push_back(metric);
    family.seqs.push_back(seq);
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
    MetricFamily out;
    std::vector<std::uint64_t> seqs;  // arrival of each metric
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

  void FindDuplicatesAndSort(Building& family) {
    MetricFamily& out = family.out;
    const std::vector<Metric>& metrics = out.metrics;
    SortKeys keys(out);
    std::vector<SortKeys::Entry>& order = keys.Entries();
    // Label names only tell apart equal values under different names.
    const auto compare = [&](const SortKeys::Entry& a, const SortKeys::Entry& b) {
      const int c = keys.Compare(a, b);
      if (c != 0 || metrics[a.index].layout == metrics[b.index].layout) return c;
      return CompareLabels(out, metrics[a.index], metrics[b.index]);
    };
    // Metrics were filed in arrival order, so among equal label sets the index
    // keeps the first-filed one first.
    std::sort(order.begin(), order.end(), [&](const SortKeys::Entry& a, const SortKeys::Entry& b) {
      const int c = compare(a, b);
      return c != 0 ? c < 0 : a.index < b.index;
    });

    // Metrics and their label bytes both rewritten in output order, so the
    // encoders read memory front to back.
    std::vector<Metric> sorted;
    sorted.reserve(metrics.size());
    std::string bytes;
    bytes.reserve(out.labelBytes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Metric& metric = metrics[order[i].index];
      // Equal label sets sit together; every one after the first is a
      // duplicate and stays out of the output.
      if (i > 0 && compare(order[i - 1], order[i]) == 0) {
        errors_.push_back(
            {family.seqs[order[i].index],
             fmt::format("collected metric {} {{ {}}} was collected before with the "
                         "same name and label values",
                         text::Quote(out.name), RenderMetric(out, metric, out.type))});
        continue;
      }
      const std::size_t size = LabelBytesOf(out, metric);
      sorted.push_back({metric.layout, bytes.size(), metric.value});
      bytes.append(out.labelBytes, metric.labelsAt, size);
    }
    out.metrics = std::move(sorted);
    out.labelBytes = std::move(bytes);
    family.seqs = {};
  }

  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<Building> families_;
  std::unordered_map<std::string_view, std::uint32_t> familyByName_;  // views into layouts' descs
  std::unordered_map<const Desc*, std::uint32_t> layoutByDesc_;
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
