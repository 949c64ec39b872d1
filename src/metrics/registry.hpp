#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/collector.hpp"

namespace metrics {

// The label names of one descriptor taken in byte order, shared by all the
// filed samples of that descriptor.
struct LabelLayout {
  DescPtr desc;
  std::vector<std::uint32_t> byName;  // indices into desc->labelNames
};

// One filed sample. Labels are addressed in byte order of their names.
struct Metric {
  const LabelLayout* layout = nullptr;
  std::vector<std::string> labelValues;  // in desc->labelNames order
  double value = 0;

  std::size_t LabelCount() const noexcept { return labelValues.size(); }
  const std::string& LabelName(std::size_t i) const noexcept {
    return layout->desc->labelNames[layout->byName[i]];
  }
  const std::string& LabelValue(std::size_t i) const noexcept {
    return labelValues[layout->byName[i]];
  }
};

struct MetricFamily {
  std::string name;
  std::string help;
  ValueType type = ValueType::Gauge;
  std::vector<Metric> metrics;  // in byte order of label values, label by label
};

// The result of one gather: families in byte order of their names, and the
// failed sample tests in the order they arose. Families are only fit to expose
// when `errors` is empty.
struct Gathered {
  std::vector<MetricFamily> families;
  std::vector<std::string> errors;
  std::vector<std::unique_ptr<LabelLayout>> layouts;  // owned here, pointed to by Metric
};

// The reply text for a failed gather: the one message, or "%d error(s)
// occurred:" followed by "\n* " and each message.
std::string ErrorText(const std::vector<std::string>& errors);

class Registry {
 public:
  // Calls the collector's Describe and keeps it when its descriptors are
  // usable and agree with those already registered; otherwise returns why not
  // and leaves the registry as it was.
  std::optional<std::string> Register(std::shared_ptr<Collector> collector);

  // Runs every collector's Collect and files each sample as it arrives. Samples
  // whose descriptors were never announced are accepted.
  Gathered Gather(const GatherContext& context = {}) const;

 private:
  struct Announced {
    std::string help;
    std::vector<std::string> sortedLabelNames;
    const Collector* owner;
  };

  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::unordered_map<std::string, Announced> announced_;  // by full name
};

}  // namespace metrics
