#include "metrics/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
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
  return "{" + fmt::format("{}", fmt::join(names, ", ")) + "}";
}

struct DescCollector final : DescSink {
  std::vector<DescPtr> descs;
  void Send(const DescPtr& d) override { descs.push_back(d); }
};

// Label order, then label names only to tell apart equal values under
// different names. Zero when the two would be duplicates.
int CompareLabels(const Metric& a, const Metric& b) {
  const std::size_t n = a.LabelCount();
  if (n != b.LabelCount()) return n < b.LabelCount() ? -1 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (int c = a.LabelValue(i).compare(b.LabelValue(i)); c != 0) return c;
  }
  if (a.layout != b.layout) {
    for (std::size_t i = 0; i < n; ++i) {
      if (int c = a.LabelName(i).compare(b.LabelName(i)); c != 0) return c;
    }
  }
  return 0;
}

// The registry's metric sink for one gather: each sample is tested and filed
// under its metric name the moment it arrives, from whichever thread sends it.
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

    const auto [found, fresh] = layoutByDesc_.try_emplace(&desc, 0u);
    if (fresh) found->second = AddLayout(s.desc, s.type);
    const LayoutInfo& info = layoutInfo_[found->second];

    Metric metric{layouts_[found->second].get(), std::move(s.labelValues),
                  s.live != nullptr ? s.live->Value() : s.value};
    Building& family = families_[info.family];
    if (info.helpDiffers) {
      errors_.push_back({seq, fmt::format("collected metric {} {} has help {} but should have {}",
                                          desc.fqName, RenderMetric(metric, s.type),
                                          text::Quote(desc.help), text::Quote(family.out.help))});
      return;
    }
    if (s.type != family.out.type) {
      errors_.push_back(
          {seq, fmt::format("collected metric {} {} should be a {}", desc.fqName,
                            RenderMetric(metric, s.type), KindName(family.out.type))});
      return;
    }
    family.out.metrics.push_back(std::move(metric));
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
      // its name; a mismatched one never creates it, because help and kind of
      // a new name cannot mismatch.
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
    std::vector<Metric>& metrics = family.out.metrics;
    std::vector<std::uint32_t> order(metrics.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = CompareLabels(metrics[a], metrics[b]);
      return c != 0 ? c < 0 : family.seqs[a] < family.seqs[b];
    });

    std::vector<Metric> sorted;
    sorted.reserve(metrics.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
      Metric& metric = metrics[order[i]];
      // Equal label sets sit together, the first-filed one first; every later
      // one is a duplicate and stays out of the output.
      if (!sorted.empty() && CompareLabels(sorted.back(), metric) == 0) {
        errors_.push_back(
            {family.seqs[order[i]],
             fmt::format("collected metric {} {{ {}}} was collected before with the "
                         "same name and label values",
                         text::Quote(family.out.name), RenderMetric(metric, family.out.type))});
        continue;
      }
      sorted.push_back(std::move(metric));
    }
    metrics = std::move(sorted);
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
