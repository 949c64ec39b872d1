#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "collector/scrape_table.hpp"
#include "metrics/metrics.hpp"

namespace collector {

// How each operation of one scrape cycle ended, by its index in the scrape
// table. The clock starts when the record is made, just before the calls.
class OperationOutcomes {
 public:
  explicit OperationOutcomes(std::size_t operations);

  // The operation's reply has been handled, or its failure is known.
  void Settle(std::size_t index, bool succeeded);
  bool AnySucceeded() const noexcept { return anySucceeded_; }

  struct Outcome {
    bool succeeded = false;
    double seconds = 0;
  };
  const std::vector<Outcome>& All() const noexcept { return outcomes_; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::vector<Outcome> outcomes_;
  bool anySucceeded_ = false;
};

// The opt-in families that report on the scrape itself: each operation's
// outcome and duration, and the identity of the build.
class OperationMetrics {
 public:
  OperationMetrics(std::string version, std::string revision);

  // One success and one duration sample per table entry, labelled with its
  // key, and the build's sample.
  void Send(metrics::MetricSink& sink, const ScrapeTable& table,
            const OperationOutcomes& outcomes) const;

 private:
  std::string version_;
  std::string revision_;
  metrics::DescPtr success_;
  metrics::DescPtr duration_;
  metrics::DescPtr buildInfo_;
};

}  // namespace collector
