#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/collector.hpp"
#include "sys/error.hpp"

namespace metrics {

// The label names of one descriptor taken in byte order, shared by all the
// filed samples of that descriptor.
struct LabelLayout {
  DescPtr desc;
  std::vector<std::uint32_t> byName;  // indices into desc->labelNames

  std::size_t Count() const noexcept { return byName.size(); }
  const std::string& Name(std::size_t i) const noexcept { return desc->labelNames[byName[i]]; }
};

// Reads one metric's label values in label name order.
class LabelValueReader {
 public:
  explicit LabelValueReader(const char* at) noexcept : at_(at) {}
  std::string_view Next() noexcept {
    std::uint32_t size;
    std::memcpy(&size, at_, sizeof size);
    const std::string_view value(at_ + sizeof size, size);
    at_ += sizeof size + size;
    return value;
  }

 private:
  const char* at_;
};

// One filed sample; its label values live in its family's labelBytes.
struct Metric {
  const LabelLayout* layout = nullptr;
  std::size_t labelsAt = 0;
  double value = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  ValueType type = ValueType::kGauge;
  std::vector<Metric> metrics;  // in byte order of label values, label by label
  // Every metric's label values in label name order, each as its size (4
  // bytes, host order) and its bytes, laid out in the order of `metrics`: the
  // encoders stream through it instead of visiting one string per label.
  std::string labelBytes;

  LabelValueReader Values(const Metric& m) const noexcept {
    return LabelValueReader(labelBytes.data() + m.labelsAt);
  }
  std::string_view LabelValue(const Metric& m, std::size_t i) const noexcept {
    LabelValueReader reader = Values(m);
    for (; i > 0; --i) reader.Next();
    return reader.Next();
  }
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

// A gather of `collectors` as a registry would make it, with none of them
// registered: their samples are tested and sorted alike. `done` gets the
// result on the thread that ended the last collection.
void StartGatherFrom(std::vector<std::shared_ptr<Collector>> collectors,
                     const GatherContext& context, std::function<void(Gathered)> done);

class Registry {
 public:
  // Calls the collector's Describe and keeps it when its descriptors are
  // usable and agree with those already registered; otherwise returns why not
  // and leaves the registry as it was.
  sys::MaybeError Register(std::shared_ptr<Collector> collector);

  // Starts every collector's collection, files each sample as it arrives and
  // waits for the last collection to end. Samples whose descriptors were never
  // announced are accepted.
  Gathered Gather(const GatherContext& context = {}) const;
  // Gather without waiting: every collector starts its collection, and
  // `done` gets the result on the thread that ended the last one.
  void StartGather(const GatherContext& context, std::function<void(Gathered)> done) const;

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
