#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "collector/list_size_hint.hpp"
#include "collector/operation_metrics.hpp"
#include "common/client.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "sys/thread_pool.hpp"

namespace collector {

// The decoder recurses once per nesting level, and a reply may nest as deep
// as it allows (10000 levels), which needs more stack than a default thread
// is sure to have, above all under the sanitizers. The threads that decode
// replies are made with this much; the pages are only reserved, so the size
// costs nothing until used.
inline constexpr std::size_t kDecodeStackBytes = std::size_t{64} << 20;

// What the exporter reports besides the cluster's own families.
struct ExporterOptions {
  // Each scrape also sends every operation's outcome and duration and the
  // build's identity.
  bool operationMetrics = false;
  std::string version;
  std::string revision;
  // When set, every line a scrape writes carries target=<this> after msg.
  std::string logTarget;
};

// The one collector the registry drives. Every gather runs one scrape cycle:
// all thirteen management API calls at once, then the up gauge.
//
// A cycle holds no thread while its calls are in flight: they run on the
// client's engine, and each reply, as soon as it is complete, is decoded on
// one of `decoders` (threads made with kDecodeStackBytes). The replies of one
// cycle are decoded one after another, those of different cycles side by
// side.
class Exporter : public metrics::Collector {
 public:
  Exporter(const config::Config& config, const common::Client& client, sys::ThreadPool& decoders,
           const ExporterOptions& options = {});

  // Announces the descriptors of one complete scrape (the registry accepts
  // samples it was not told about later, so this only has to be honest about
  // what the cluster answered right now).
  void Describe(metrics::DescSink& sink) override;
  // Runs one cycle and waits for it.
  void Collect(metrics::MetricSink& sink, const metrics::GatherContext& context) override;
  void StartCollect(metrics::MetricSink& sink, const metrics::GatherContext& context,
                    std::function<void()> done) override;

  // The stop operation handed to the signal watcher.
  void Stop();

  const config::Config& Config;

 private:
  // The steps of one cycle: start the thirteen calls, whose replies are
  // handed to their handlers as they arrive; `finished` gets how every
  // operation ended, after the last reply has been handled. Finishing sends
  // what the cycle reports of itself: up and the operation families.
  void StartCycle(metrics::MetricSink& sink, const metrics::GatherContext& context,
                  std::function<void(const OperationOutcomes&)>& finished);
  void FinishCycle(metrics::MetricSink& sink, const OperationOutcomes& outcomes);

  const common::Client& client_;
  sys::ThreadPool& decoders_;
  metrics::Gauge exporterUp;
  // Present only when the options ask for the operation families.
  std::optional<OperationMetrics> operationMetrics_;
  const std::string logTarget_;
  // Per operation of the scrape table, in its order.
  const std::unique_ptr<ListSizeHint[]> listSizes_;
};

std::shared_ptr<Exporter> New(const config::Config& config, const common::Client& client,
                              sys::ThreadPool& decoders, const ExporterOptions& options = {});

// How long each management API call of one scrape may take: 10 s, or the
// scrape timeout Prometheus announced minus half a second, kept within
// [0.1 s, 10 s].
std::chrono::milliseconds CallTimeout(const metrics::GatherContext& context);

}  // namespace collector
