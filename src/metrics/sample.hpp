#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "metrics/desc.hpp"

namespace metrics {

enum class ValueType { kCounter, kGauge, kUntyped };

// A gauge whose value is read when a gather files it, not when it is sent.
// Safe to set from any thread while gathers run.
class Gauge {
 public:
  explicit Gauge(DescPtr desc);
  void Set(double value) noexcept { value_.store(value, std::memory_order_relaxed); }
  double Value() const noexcept { return value_.load(std::memory_order_relaxed); }
  const DescPtr& GetDesc() const noexcept { return desc_; }

 private:
  DescPtr desc_;
  std::atomic<double> value_{0};
};

// One finished sample as a collector sends it. Label values are in the order of
// desc->labelNames. With `live` set, the value is that gauge's at filing time.
struct Sample {
  DescPtr desc;
  double value = 0;
  std::vector<std::string> labelValues{};
  const Gauge* live = nullptr;
  ValueType type = ValueType::kGauge;
};

// A constant gauge sample. A label value count that differs from the label
// name count, a label value that is not valid UTF-8 or an unusable descriptor is
// a defect of the caller: the reason goes to stderr and the process aborts.
Sample MustNewConstMetric(DescPtr desc, double value, std::vector<std::string> labelValues);
Sample MustNewConstMetric(DescPtr desc, ValueType type, double value,
                          std::vector<std::string> labelValues);

// A sample that reads `gauge` when filed; the gauge must outlive the gather.
Sample GaugeSample(const Gauge& gauge);

// Where a collector sends its samples. The registry's sink may be used from
// several threads at once.
class MetricSink {
 public:
  virtual ~MetricSink() = default;
  virtual void Send(Sample&& s) = 0;
};

class DescSink {
 public:
  virtual ~DescSink() = default;
  virtual void Send(const DescPtr& d) = 0;
};

}  // namespace metrics
