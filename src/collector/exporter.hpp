#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collector/list_size_hint.hpp"
#include "collector/operation_metrics.hpp"
#include "config/config.hpp"
#include "metrics/metrics.hpp"
#include "sys/buffer_pool.hpp"
#include "sys/thread_crew.hpp"

namespace collector {

// What the exporter reports besides the cluster's own families.
struct ExporterOptions {
  // Each scrape also sends every operation's outcome and duration and the
  // build's identity.
  bool operationMetrics = false;
  std::string version;
  std::string revision;
  // Large buffers kept from one scrape for the next: reply bodies are read
  // into them and go back once decoded. None: fresh ones every time.
  std::shared_ptr<sys::BufferPool> buffers;
};

// The one collector the registry drives. Every gather runs one scrape cycle:
// all thirteen management API calls at once, then the up gauge.
class Exporter : public metrics::Collector {
 public:
  explicit Exporter(const config::Config& config, const ExporterOptions& options = {});

  // Announces the descriptors of one complete scrape (the registry accepts
  // samples it was not told about later, so this only has to be honest about
  // what the cluster answered right now).
  void Describe(metrics::DescSink& sink) override;
  void Collect(metrics::MetricSink& sink, const metrics::GatherContext& context) override;

  // The stop operation handed to the signal watcher.
  void Stop();

  const config::Config& Config;

 private:
  OperationOutcomes scrape(metrics::MetricSink& sink, const metrics::GatherContext& context);

  metrics::Gauge exporterUp;
  // The threads a scrape's calls and decoding run on, kept from one scrape
  // to the next together with the memory they used.
  std::shared_ptr<sys::BufferPool> buffers_;
  sys::ThreadCrew callCrew_;
  sys::ThreadCrew decodeCrew_;
  // Present only when the options ask for the operation families.
  std::optional<OperationMetrics> operationMetrics_;
  // One per scrape-table row.
  std::unique_ptr<ListSizeHint[]> listSizes_;
};

std::shared_ptr<Exporter> New(const config::Config& config, const ExporterOptions& options = {});

// How long each management API call of one scrape may take: 10 s, or the
// scrape timeout Prometheus announced minus half a second, kept within
// [0.1 s, 10 s].
std::chrono::milliseconds CallTimeout(const metrics::GatherContext& context);

}  // namespace collector
