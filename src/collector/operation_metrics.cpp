/*
 * Records how the operations of one scrape ended and reports that as gauges. A cycle creates the
 * outcomes, settles them by table index, and then passes them with the same table to Send, which
 * pairs the two by position. An operation that was not settled is reported as failed with 0
 * seconds.
 */
#include "collector/operation_metrics.hpp"

#include <utility>

#include "collector/labels.hpp"

namespace collector {

OperationOutcomes::OperationOutcomes(std::size_t operations)
    : start_(std::chrono::steady_clock::now()), outcomes_(operations) {}

void OperationOutcomes::Settle(std::size_t index, bool succeeded) {
  // Measured from the one shared start, not from the operation's own: operations settled 0.2 s and
  // 0.5 s after it report 0.2 and 0.5. The steady clock keeps changes of the system time out of
  // this.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
  // An index beyond the table size throws std::out_of_range; settling an index again replaces its
  // outcome.
  outcomes_.at(index) = Outcome{succeeded, elapsed.count()};
  // Once true it stays true, even if a later call settles the same index as failed.
  anySucceeded_ = anySucceeded_ || succeeded;
}

OperationMetrics::OperationMetrics(std::string version, std::string revision)
    : version_(std::move(version)),
      revision_(std::move(revision)),
      success_(NewGaugeDescNoted("scrape_operation_success",
                                 "1 when the operation's reply decoded and carried the success "
                                 "text",
                                 {"operation"})),
      duration_(NewGaugeDescNoted("scrape_operation_duration_seconds",
                                  "seconds from the start of the scrape's calls until the "
                                  "operation's reply was handled or its failure was known",
                                  {"operation"})),
      buildInfo_(NewGaugeDescNoted("build_info",
                                   "always 1, labelled with the build's version "
                                   "and revision",
                                   {"version", "revision"})) {}

void OperationMetrics::Send(metrics::MetricSink& sink, const ScrapeTable& table,
                            const OperationOutcomes& outcomes) const {
  const auto& all = outcomes.All();
  // Stops at the shorter of the two, so a size mismatch leaves entries out instead of reading past
  // an end.
  for (std::size_t index = 0; index < table.size() && index < all.size(); ++index) {
    const std::string operation(table[index].first);
    // These descriptors live with the exporter: the samples own a share.
    sink.Send(metrics::MustNewConstMetric(success_, all[index].succeeded ? 1 : 0, {operation}));
    sink.Send(metrics::MustNewConstMetric(duration_, all[index].seconds, {operation}));
  }
  sink.Send(metrics::MustNewConstMetric(buildInfo_, 1, {version_, revision_}));
}

}  // namespace collector
