#pragma once

#include <functional>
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
  // Starts this gather's collection and may return before it ends; `done`
  // runs once, on any thread, after the last send. The sink stays valid until
  // then. A collector that only waits for others overrides it so that no
  // thread waits with it; by default Collect runs here and now.
  virtual void StartCollect(MetricSink& sink, const GatherContext& context,
                            std::function<void()> done) {
    Collect(sink, context);
    done();
  }
};

}  // namespace metrics
