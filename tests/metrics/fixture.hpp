#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"

namespace metrics::testing {

// A collector whose Describe and Collect are whatever the test says.
class ScriptedCollector final : public Collector {
 public:
  using CollectFn = std::function<void(MetricSink&)>;
  explicit ScriptedCollector(CollectFn collect, std::vector<DescPtr> descs = {})
      : collect_(std::move(collect)), descs_(std::move(descs)) {}

  void Describe(DescSink& sink) override {
    for (const DescPtr& d : descs_) sink.Send(d);
  }
  void Collect(MetricSink& sink, const GatherContext& context) override {
    lastContext = context;
    collect_(sink);
  }

  GatherContext lastContext;

 private:
  CollectFn collect_;
  std::vector<DescPtr> descs_;
};

// A collector that sends copies of fixed samples on every gather.
inline std::shared_ptr<ScriptedCollector> Sending(std::vector<Sample> samples) {
  return std::make_shared<ScriptedCollector>([samples = std::move(samples)](MetricSink& sink) {
    for (Sample s : samples) sink.Send(std::move(s));
  });
}

inline Registry& WithCollector(Registry& registry, std::shared_ptr<Collector> collector) {
  if (auto refused = registry.Register(std::move(collector)))
    throw std::runtime_error(refused->text);
  return registry;
}

// The text exposition of a registry holding only these samples.
inline HttpReply Serve(std::vector<Sample> samples, ExpositionRequest request = {}) {
  Registry registry;
  WithCollector(registry, Sending(std::move(samples)));
  return ServeMetrics(registry, request);
}

inline Sample G(const DescPtr& desc, double value, std::vector<std::string> labelValues = {}) {
  return MustNewConstMetric(desc, value, std::move(labelValues));
}

}  // namespace metrics::testing
