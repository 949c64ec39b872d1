#include "collector/exporter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <span>
#include <vector>

#include "common/calls.hpp"
#include "collector/decode_budget.hpp"
#include "collector/decode_stack.hpp"
#include "collector/reply_sink.hpp"
#include "collector/scrape_table.hpp"
#include "logger/logger.hpp"

namespace collector {

namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultCallTimeout = std::chrono::milliseconds(10s);
constexpr auto kMinimumCallTimeout = std::chrono::milliseconds(100ms);
// Prometheus gives up on a scrape at its own timeout; finishing half a second
// earlier lets it receive whatever arrived instead of nothing at all.
constexpr double kScrapeTimeoutMarginSeconds = 0.5;

// Forwards the descriptor of every sample of a collection, repeats included.
class DescribingSink final : public metrics::MetricSink {
 public:
  explicit DescribingSink(metrics::DescSink& target) : target_(target) {}
  void Send(metrics::Sample&& sample) override { target_.Send(sample.desc); }

 private:
  metrics::DescSink& target_;
};

}  // namespace

std::chrono::milliseconds CallTimeout(const metrics::GatherContext& context) {
  if (!context.scrapeTimeoutSeconds || !std::isfinite(*context.scrapeTimeoutSeconds)) {
    return kDefaultCallTimeout;
  }
  const double budget = (*context.scrapeTimeoutSeconds - kScrapeTimeoutMarginSeconds) * 1000.0;
  const auto wanted = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::clamp(budget, 0.0, double(kDefaultCallTimeout.count()))));
  return std::clamp(wanted, kMinimumCallTimeout, kDefaultCallTimeout);
}

Exporter::Exporter(const config::Config& config, const ExporterOptions& options)
    : Config(config),
      exporterUp(metrics::NewDesc(metrics::BuildFQName("quarvel_exporter", "", "up"),
                                  "Whether the Quarvel exporter itself is up (1) or has failed "
                                  "to scrape (0).",
                                  {})),
      buffers_(options.buffers),
      callCrew_(common::kCallStackBytes),
      decodeCrew_(kDecodeStackBytes) {
  if (options.operationMetrics) operationMetrics_.emplace(options.version, options.revision);
  listSizes_ = std::make_unique<ListSizeHint[]>(Table().size());
}

std::shared_ptr<Exporter> New(const config::Config& config, const ExporterOptions& options) {
  return std::make_shared<Exporter>(config, options);
}

void Exporter::Describe(metrics::DescSink& sink) {
  DescribingSink forward(sink);
  Collect(forward, metrics::GatherContext{});
}

void Exporter::Collect(metrics::MetricSink& sink, const metrics::GatherContext& context) {
  logger::Std().LogLine(logger::Level::Info, "collecting data");
  // Up is 0 when no operation of this cycle succeeded. The sample carries
  // this cycle's own value, whatever an overlapping cycle sets meanwhile.
  const OperationOutcomes outcomes = scrape(sink, context);
  const double up = outcomes.AnySucceeded() ? 1 : 0;
  exporterUp.Set(up);
  sink.Send(metrics::MustNewConstMetric(exporterUp.GetDesc(), up, {}));
  if (operationMetrics_) operationMetrics_->Send(sink, Table(), outcomes);
}

OperationOutcomes Exporter::scrape(metrics::MetricSink& sink,
                                   const metrics::GatherContext& context) {
  const std::string apiAddress = Config.Host + ":" + Config.Port;

  auto& log = logger::Std();
  const ScrapeTable& table = Table();
  std::vector<common::CallRequest> requests;
  requests.reserve(table.size());
  for (const auto& [key, fn] : table) {
    log.LogFormat(logger::Level::Info, "start call scrapeFnc: %s", key);
    requests.push_back(common::CallRequest{fn.path, fn.body});
  }

  common::CallLimits limits;
  limits.timeout = CallTimeout(context);
  // Replies are decoded one by one as they arrive, on a thread where a
  // deeply nested reply cannot exhaust the stack; the calls go on
  // meanwhile on threads of their own.
  std::vector<bool> finished(table.size(), false);
  OperationOutcomes outcomes(table.size());
  auto fail = [&](std::size_t index, sys::MaybeError&& error) {
    const auto& [key, fn] = table[index];
    finished[index] = true;
    outcomes.Settle(index, false);
    if (fn.onCallFailure != nullptr) fn.onCallFailure(sink);
    log.LogFormat(logger::Level::Error, "Error scraping for %s : %s", key, error->text);
  };
  sys::MaybeError broken = RunWithDecodeStack(
      [&] {
        ScrapeDecodeBudget budget;
        const ScrapeDecodeScope spendFrom(budget);
        common::RunCalls(
            apiAddress, requests, limits,
            [&](std::size_t index, common::CallResult&& result) {
              const auto& [key, fn] = table[index];
              if (result.error) return fail(index, std::move(result.error));
              sys::MaybeError error;
              bool succeeded = false;
              try {
                ReplySink replySink(sink, result.httpStatus, &listSizes_[index]);
                error = fn.handleReply(fn.path, result.body, replySink);
                succeeded = replySink.Succeeded();
              } catch (const std::bad_alloc&) {
                // The reply and what was made of it are gone again; only this
                // call fails.
                result.body = {};
                error = sys::Error{"out of memory handling the reply"};
                log.LogPrint(logger::Level::Error, "Parse body failure :", *error);
              }
              if (buffers_) buffers_->Give(std::move(result.body));
              finished[index] = true;
              outcomes.Settle(index, succeeded);
              if (error) {
                log.LogFormat(logger::Level::Error, "Error scraping for %s : %s", key, error->text);
              }
            },
            &callCrew_, buffers_.get());
      },
      decodeCrew_);
  if (!broken) return outcomes;
  // The calls that had not ended fail with the cause: a scrape that cannot
  // decode its replies still answers with the rest.
  for (std::size_t index = 0; index < table.size(); ++index) {
    if (finished[index]) continue;
    log.LogPrint(logger::Level::Error, "connect fail:", *broken);
    fail(index, sys::MaybeError(*broken));
  }
  return outcomes;
}

void Exporter::Stop() { logger::Std().LogLine(logger::Level::Info, "Exporter already stopped!"); }

}  // namespace collector
