#pragma once

#include <optional>

#include "metrics/sample.hpp"

namespace metrics {

// What one gather knows about the request that caused it.
struct GatherContext {
  // The scraper's own time limit (X-Prometheus-Scrape-Timeout-Seconds), when it
  // sent one; a collector may finish early to answer within it.
  std::optional<double> scrapeTimeoutSeconds{};
};

class Collector {
 public:
  virtual ~Collector() = default;
  // Sends the descriptors of the samples Collect makes; repeats are harmless.
  virtual void Describe(DescSink& sink) = 0;
  // Sends this gather's samples; returns only after its last send.
  virtual void Collect(MetricSink& sink, const GatherContext& context) = 0;
};

}  // namespace metrics
