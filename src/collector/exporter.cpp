#include "collector/exporter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <span>
#include <vector>

#include "collector/decode_budget.hpp"
#include "collector/reply_context.hpp"
#include "collector/scrape_table.hpp"
#include "common/call_steps.hpp"
#include "common/calls.hpp"
#include "logger/logger.hpp"
#include "logger/scoped_field.hpp"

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

// The field that names the cluster in a probe's lines; none for the
// exporter of the metrics path.
std::optional<logger::ScopedField> TargetField(const std::string& target) {
  if (target.empty()) return std::nullopt;
  return std::optional<logger::ScopedField>(std::in_place, "target", target);
}

// One scrape cycle from its calls to its last reply. Replies arrive on the
// engine's threads in any order and wait here to be decoded one at a time on
// a decoding thread; the cycle ends with the last of them. Every call keeps
// the cycle alive until it has been handled, so nothing of a call outlives
// the cycle, and the cycle holds no thread while it waits.
class Cycle : public std::enable_shared_from_this<Cycle> {
 public:
  Cycle(metrics::MetricSink& sink, sys::ThreadPool& decoders, const std::string& logTarget,
        ListSizeHint* listSizes, std::function<void(const OperationOutcomes&)> finished,
        sys::MemoryBudget& replyMemory)
      : sink_(sink),
        decoders_(decoders),
        logTarget_(logTarget),
        listSizes_(listSizes),
        finished_(std::move(finished)),
        outcomes_(Table().size()),
        budget_(replyMemory) {}

  // Hands one call's result over; any thread.
  void Arrive(std::size_t index, common::CallResult&& result) {
    {
      const std::lock_guard lock(mutex_);
      arrived_.emplace_back(index, std::move(result));
      if (decoding_) return;
      decoding_ = true;
    }
    if (decoders_.Submit([self = shared_from_this()] { self->DecodeArrived(); }) !=
        sys::ThreadPool::Admission::kAccepted) {
      // Only while the process ends: the replies stay undecoded.
      const std::lock_guard lock(mutex_);
      decoding_ = false;
    }
  }

 private:
  void DecodeArrived() {
    for (;;) {
      std::pair<std::size_t, common::CallResult> next;
      {
        const std::lock_guard lock(mutex_);
        if (arrived_.empty()) {
          decoding_ = false;
          return;
        }
        next = std::move(arrived_.front());
        arrived_.pop_front();
      }
      Handle(next.first, std::move(next.second));
      if (++handled_ == Table().size()) return finished_(outcomes_);
    }
  }

  // Hands one reply to its operation's handler, or tells the operation its
  // call failed, and writes the lines of a failure. Takes the result by
  // value, so its body is freed as soon as the reply is handled: held by the
  // caller, the last reply's body would stay alive while the cycle's end
  // encodes and compresses the answer.
  void Handle(std::size_t index, common::CallResult result) noexcept {
    const std::optional<logger::ScopedField> target = TargetField(logTarget_);
    const auto& [key, fn] = Table()[index];
    sys::MaybeError error = std::move(result.error);
    bool succeeded = false;
    try {
      if (error) {
        if (fn.onCallFailure != nullptr) fn.onCallFailure(sink_);
      } else {
        ReplyContext context(fn.path, sink_, budget_, result.httpStatus, &listSizes_[index]);
        error = fn.handleReply(result.body, context);
        succeeded = context.succeeded;
      }
    } catch (const std::bad_alloc&) {
      // What was made of the reply is gone again; only this call fails.
      error = sys::Error{"out of memory handling the reply", std::string(common::kBodyFail)};
    } catch (const std::exception& e) {
      error = sys::Error{e.what(), std::string(common::kBodyFail)};
    } catch (...) {
      error = sys::Error{"unexpected failure handling the reply"};
    }
    outcomes_.Settle(index, succeeded);
    if (error) Report(key, *error);
  }

  // A failed operation's lines: the step that failed, when it has one of its
  // own, then the operation.
  static void Report(std::string_view key, const sys::Error& error) {
    auto& log = logger::Std();
    if (!error.step.empty()) log.LogPrint(logger::Level::kError, error.step, error.text);
    log.LogFormat(logger::Level::kError, "Error scraping for %s : %s", key, error.text);
  }

  metrics::MetricSink& sink_;
  sys::ThreadPool& decoders_;
  const std::string& logTarget_;   // the exporter's, which outlives its cycles
  ListSizeHint* const listSizes_;  // the exporter's, one per operation
  const std::function<void(const OperationOutcomes&)> finished_;
  std::mutex mutex_;
  std::deque<std::pair<std::size_t, common::CallResult>> arrived_;
  bool decoding_ = false;
  // Touched only by the one thread decoding at a time.
  std::size_t handled_ = 0;
  OperationOutcomes outcomes_;
  ScrapeDecodeBudget budget_;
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

Exporter::Exporter(const config::Config& config, const common::Client& client,
                   sys::ThreadPool& decoders, const ExporterOptions& options)
    : Config(config),
      client_(client),
      decoders_(decoders),
      exporterUp(metrics::NewDesc(metrics::BuildFQName("quarvel_exporter", "", "up"),
                                  "Whether the Quarvel exporter itself is up (1) or has failed "
                                  "to scrape (0).",
                                  {})),
      logTarget_(options.logTarget),
      listSizes_(std::make_unique<ListSizeHint[]>(Table().size())) {
  if (options.operationMetrics) operationMetrics_.emplace(options.version, options.revision);
}

std::shared_ptr<Exporter> New(const config::Config& config, const common::Client& client,
                              sys::ThreadPool& decoders, const ExporterOptions& options) {
  return std::make_shared<Exporter>(config, client, decoders, options);
}

void Exporter::Describe(metrics::DescSink& sink) {
  DescribingSink forward(sink);
  Collect(forward, metrics::GatherContext{});
}

void Exporter::Collect(metrics::MetricSink& sink, const metrics::GatherContext& context) {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  StartCollect(sink, context, [&] {
    const std::lock_guard lock(mutex);
    done = true;
    ended.notify_all();
  });
  std::unique_lock lock(mutex);
  ended.wait(lock, [&] { return done; });
}

void Exporter::StartCollect(metrics::MetricSink& sink, const metrics::GatherContext& context,
                            std::function<void()> done) {
  const std::optional<logger::ScopedField> target = TargetField(logTarget_);
  logger::Std().LogLine(logger::Level::kInfo, "collecting data");
  StartCycle(sink, context,
             [this, &sink, done = std::move(done)](const OperationOutcomes& outcomes) {
               FinishCycle(sink, outcomes);
               done();
             });
}

void Exporter::StartCycle(metrics::MetricSink& sink, const metrics::GatherContext& context,
                          std::function<void(const OperationOutcomes&)> finished) {
  auto& log = logger::Std();
  const ScrapeTable& table = Table();
  std::vector<common::CallRequest> requests;
  requests.reserve(table.size());
  for (const auto& [key, fn] : table) {
    log.LogFormat(logger::Level::kInfo, "start call scrapeFnc: %s", key);
    requests.push_back(common::CallRequest{fn.path, fn.body});
  }
  common::CallLimits limits;
  limits.timeout = CallTimeout(context);
  auto cycle = std::make_shared<Cycle>(sink, decoders_, logTarget_, listSizes_.get(),
                                       std::move(finished), client_.Engine().ReplyMemory());
  common::StartCalls(client_, requests, limits,
                     [cycle](std::size_t index, common::CallResult&& result) {
                       cycle->Arrive(index, std::move(result));
                     });
}

void Exporter::FinishCycle(metrics::MetricSink& sink, const OperationOutcomes& outcomes) {
  // Up is 0 when no operation of this cycle succeeded. The sample carries
  // this cycle's own value, whatever an overlapping cycle sets meanwhile.
  const double up = outcomes.AnySucceeded() ? 1 : 0;
  exporterUp.Set(up);
  sink.Send(metrics::MustNewConstMetric(exporterUp.GetDesc(), up, {}));
  if (operationMetrics_) operationMetrics_->Send(sink, Table(), outcomes);
}

void Exporter::Stop() { logger::Std().LogLine(logger::Level::kInfo, "Exporter already stopped!"); }

}  // namespace collector
