#include "collector/exporter.hpp"

#include <algorithm>
#include <atomic>
#include <boost/lockfree/queue.hpp>
#include <chrono>
#include <cmath>
#include <exception>
#include <latch>
#include <new>
#include <span>
#include <string_view>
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

// The fixed texts of failures that must be reported without making
// anything new.
constexpr std::string_view kOutOfMemoryHandling = "out of memory handling the reply";
constexpr std::string_view kUnexpectedHandling = "unexpected failure handling the reply";
constexpr std::string_view kNoDecodingThread = "no decoding thread took the reply";
constexpr std::string_view kOutOfMemoryHandingOver =
    "out of memory handing the reply to a decoding thread";
constexpr std::string_view kOutOfMemoryStarting = "out of memory starting the call";

// A failed operation's lines: the step that failed, when it has a fixed text
// of its own, then the operation. A line that cannot be written for want of
// memory is lost; nothing else is.
void Report(std::string_view key, std::string_view path, sys::Step step,
            std::string_view text) noexcept {
  try {
    auto& log = logger::Std();
    if (step != sys::Step::kNone) {
      log.LogPrint(logger::Level::kError, common::StepText(step, path), text);
    }
    log.LogFormat(logger::Level::kError, "Error scraping for %s : %s", key, text);
  } catch (...) {
  }
}

// A line about the scrape as a whole, written only if memory allows.
void ReportScrape(std::string_view text) noexcept {
  try {
    logger::Std().LogPrint(logger::Level::kError, text);
  } catch (...) {
  }
}

// One scrape cycle from its calls to its last reply. Replies arrive on the
// engine's threads in any order and are decoded one at a time on a decoding
// thread; the cycle ends with the last of them. Every call keeps the cycle
// alive until it has been handled, so nothing of a call outlives the cycle,
// and the cycle holds no thread while it waits.
//
// One at a time: an arriving reply is put in its operation's slot and its
// index into a queue with room for every operation; the arrival that finds
// no reply waiting before it hands the cycle to a decoding thread, which
// handles replies until none is waiting. Nothing on the way from an arrival
// to its handler needs memory but the decoding thread's task; a reply that
// cannot get one fails alone, and when the decoding threads take no task,
// the replies not yet handled fail and the scrape is answered at once.
class Cycle : public std::enable_shared_from_this<Cycle> {
 public:
  Cycle(metrics::MetricSink& sink, sys::ThreadPool& decoders, const std::string& logTarget,
        ListSizeHint* listSizes, std::function<void(const OperationOutcomes&)>&& finished,
        sys::MemoryBudget& replyMemory)
      : sink_(sink),
        decoders_(decoders),
        logTarget_(logTarget),
        listSizes_(listSizes),
        results_(Table().size()),
        settled_(Table().size(), false),
        arrived_(Table().size()),
        outcomes_(Table().size()),
        budget_(replyMemory),
        finished_(std::move(finished)) {}

  // Hands one call's result over; any thread, once per operation.
  void Arrive(std::size_t index, common::CallResult&& result) noexcept {
    results_[index] = std::move(result);
    arrived_.bounded_push(index);  // the queue has room for every operation
    // No reply was waiting, so no thread is decoding: this arrival starts one.
    if (waiting_.fetch_add(1, std::memory_order_acq_rel) == 0) HandOver();
  }

  // Fails the operations not handled yet when their calls cannot be started.
  void FailStart() noexcept {
    if (waiting_.fetch_add(1, std::memory_order_acq_rel) == 0) FailUnhandled(kOutOfMemoryStarting);
  }

 private:
  // Has the cycle's turn: gives the waiting replies to a decoding thread.
  // Without memory for that only the next reply fails, and the one after it
  // tries again; decoding threads that take no work fail all that is left.
  void HandOver() noexcept {
    for (;;) {
      try {
        if (decoders_.Submit([self = shared_from_this()] { self->Decode(); }) ==
            sys::ThreadPool::Admission::kAccepted) {
          return;
        }
      } catch (...) {
        std::size_t index = 0;
        arrived_.pop(index);
        Fail(index, kOutOfMemoryHandingOver);
        if (++handled_ == results_.size()) return Finish();
        if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) return;
        continue;
      }
      // Nobody decodes from now on: `waiting_` never drops back to zero, so
      // later arrivals only queue up.
      return FailUnhandled(kNoDecodingThread);
    }
  }

  // On one decoding thread at a time.
  void Decode() noexcept {
    for (;;) {
      std::size_t index = 0;
      arrived_.pop(index);  // one is there for every count in `waiting_`
      Handle(index, std::move(results_[index]));
      if (++handled_ == results_.size()) return Finish();
      if (waiting_.fetch_sub(1, std::memory_order_acq_rel) == 1) return;
    }
  }

  // Hands one reply to its operation's handler, or tells the operation its
  // call failed, and writes the lines of a failure. Takes the result by
  // value, so its body is freed as soon as the reply is handled: held by the
  // caller, the last reply's body would stay alive while the cycle's end
  // encodes and compresses the answer.
  void Handle(std::size_t index, common::CallResult result) noexcept {
    const auto& [key, fn] = Table()[index];
    std::optional<logger::ScopedField> target;
    sys::MaybeError error = std::move(result.error);
    bool used = false;
    settled_[index] = true;
    try {
      if (!logTarget_.empty()) target.emplace("target", logTarget_);
      if (error) {
        if (fn.onCallFailure != nullptr) fn.onCallFailure(sink_);
      } else {
        ReplyContext context(fn.path, sink_, budget_, result.httpStatus, &listSizes_[index]);
        ReplyOutcome outcome = fn.handleReply(result.body, context);
        used = Used(outcome);
        if (sys::Error* failed = std::get_if<sys::Error>(&outcome)) error = std::move(*failed);
      }
    } catch (const std::bad_alloc&) {
      // What was made of the reply is gone again; only this call fails.
      outcomes_.Settle(index, false);
      return Report(key, fn.path, sys::Step::kBody, kOutOfMemoryHandling);
    } catch (const std::exception& e) {
      outcomes_.Settle(index, false);
      return Report(key, fn.path, sys::Step::kBody, e.what());
    } catch (...) {
      outcomes_.Settle(index, false);
      return Report(key, fn.path, sys::Step::kNone, kUnexpectedHandling);
    }
    outcomes_.Settle(index, used);
    if (error) Report(key, fn.path, error->step, error->text);
  }

  // Every operation not handled yet fails with `why`, and the cycle ends.
  // Runs with nobody decoding, nor ever again.
  void FailUnhandled(std::string_view why) noexcept {
    for (std::size_t index = 0; index < results_.size(); ++index) {
      if (!settled_[index]) Fail(index, why);
    }
    Finish();
  }

  // The operation fails with `why`, its reply unread.
  void Fail(std::size_t index, std::string_view why) noexcept {
    const auto& [key, fn] = Table()[index];
    settled_[index] = true;
    results_[index] = common::CallResult{};
    std::optional<logger::ScopedField> target;
    try {
      if (!logTarget_.empty()) target.emplace("target", logTarget_);
      if (fn.onCallFailure != nullptr) fn.onCallFailure(sink_);
    } catch (...) {
    }
    outcomes_.Settle(index, false);
    Report(key, fn.path, sys::Step::kNone, why);
  }

  void Finish() noexcept { finished_(outcomes_); }

  metrics::MetricSink& sink_;
  sys::ThreadPool& decoders_;
  const std::string& logTarget_;   // the exporter's, which outlives its cycles
  ListSizeHint* const listSizes_;  // the exporter's, one per operation
  // Per operation: its result until handled, and whether it has been.
  std::vector<common::CallResult> results_;
  std::vector<bool> settled_;
  boost::lockfree::queue<std::size_t> arrived_;
  // Replies arrived and not yet handled by the thread decoding them.
  std::atomic<std::size_t> waiting_ = 0;
  // Touched only by the one thread decoding at a time.
  std::size_t handled_ = 0;
  OperationOutcomes outcomes_;
  ScrapeDecodeBudget budget_;
  const std::function<void(const OperationOutcomes&)> finished_;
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
  std::latch ended(1);
  StartCollect(sink, context, [&ended] { ended.count_down(); });
  ended.wait();
}

void Exporter::StartCollect(metrics::MetricSink& sink, const metrics::GatherContext& context,
                            std::function<void()> done) {
  const std::optional<logger::ScopedField> target = TargetField(logTarget_);
  logger::Std().LogLine(logger::Level::kInfo, "collecting data");
  // The answer comes whatever runs out: what the cycle reports of itself may
  // be lost, the answer is not.
  std::function<void(const OperationOutcomes&)> finished =
      [this, &sink, done = std::move(done)](const OperationOutcomes& outcomes) {
        try {
          FinishCycle(sink, outcomes);
        } catch (...) {
          std::optional<logger::ScopedField> target;
          try {
            if (!logTarget_.empty()) target.emplace("target", logTarget_);
          } catch (...) {
          }
          ReportScrape("out of memory sending the scrape's own samples");
        }
        try {
          done();
        } catch (...) {
          ReportScrape("out of memory answering the scrape");
        }
      };
  try {
    StartCycle(sink, context, finished);
  } catch (const std::bad_alloc&) {
    // The cycle was not made, so `finished` is still here and no call runs.
    ReportScrape("out of memory starting the scrape");
    finished(OperationOutcomes(0));
  }
}

void Exporter::StartCycle(metrics::MetricSink& sink, const metrics::GatherContext& context,
                          std::function<void(const OperationOutcomes&)>& finished) {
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
  try {
    common::StartCalls(client_, requests, limits,
                       [cycle](std::size_t index, common::CallResult&& result) {
                         cycle->Arrive(index, std::move(result));
                       });
  } catch (const std::bad_alloc&) {
    // Only before the first call started.
    cycle->FailStart();
  }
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
