#include "common/calls.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/exchange.hpp"
#include "common/request.hpp"

namespace common {
namespace {

// Drops spaces and tabs at both ends and the CR/LF that ends a header line.
std::string_view TrimBlanksAndLineEnd(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Adds `bytes` to what the calls of one run hold unless that passes `cap`.
bool Claim(std::atomic<std::size_t>& held, std::size_t bytes, std::size_t cap) {
  std::size_t now = held.load(std::memory_order_relaxed);
  do {
    if (bytes > cap || now > cap - bytes) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

// Takes back `bytes` that Claim added.
void Release(std::atomic<std::size_t>& held, std::size_t bytes) {
  held.fetch_sub(bytes, std::memory_order_relaxed);
}

// What the calls of one run share; each call keeps it alive until it has
// ended, so nothing a call does outlives it.
struct Run {
  Run(const CallLimits& callLimits, CallDone done) : limits(callLimits), onDone(std::move(done)) {}
  const CallLimits limits;
  const CallDone onDone;
  std::atomic<std::size_t> heldBodyBytes = 0;
};

// The body of one call's final reply, bounded on its own, with the bodies of
// the other calls of the run together, and by the room in the process's
// reply memory. The caps apply to the bytes as decoded, so neither a reply
// without a length nor a small compressed bomb can grow the buffer past
// them. What it holds counts for the run until the reply has been handed on,
// and for the process until the body is dropped.
class HeldBody final : public ReplyBody {
 public:
  HeldBody(std::shared_ptr<Run> run, sys::MemoryBudget& memory)
      : run_(std::move(run)), memory_(&memory) {}
  ~HeldBody() override { LeaveRun(); }

  void Begin(std::optional<std::uint64_t> lengthHint) override {
    hint_ = lengthHint ? static_cast<std::size_t>(
                             std::min<std::uint64_t>(*lengthHint, run_->limits.maxBodyBytes))
                       : 0;
  }

  sys::MaybeError Append(std::string_view bytes) override {
    const std::size_t maxBytes = run_->limits.maxBodyBytes;
    if (bytes.size() > maxBytes - body_.size()) {
      return sys::Error{BodyLimitText(maxBytes)};
    }
    std::size_t wanted = body_.size() + bytes.size();
    if (body_.empty()) wanted = std::max(hint_, bytes.size());
    if (wanted > body_.capacity()) {
      // Room is claimed before it is taken; growth doubles, so the claim
      // does too.
      const std::size_t target = std::max(wanted, std::min(maxBytes, body_.capacity() * 2));
      const std::size_t more = target - body_.capacity();
      if (!Claim(run_->heldBodyBytes, more, run_->limits.maxHeldBodyBytes)) {
        return sys::Error{"reply bodies of the calls in flight exceed " +
                          std::to_string(run_->limits.maxHeldBodyBytes) + " bytes together"};
      }
      if (!memory_.Grow(more)) {
        Release(run_->heldBodyBytes, more);
        return sys::Error{MemoryBudgetText(memory_.Budget()->Limit())};
      }
      claimed_ += more;
      try {
        body_.reserve(target);
      } catch (const std::bad_alloc&) {
        return sys::Error{std::string(kBodyOutOfMemory)};
      }
    }
    body_.append(bytes);
    return std::nullopt;
  }

  std::string TakeText() { return std::move(body_); }
  sys::MemoryClaim& Memory() noexcept { return memory_; }

  // What it holds counts for the run no more.
  void LeaveRun() noexcept {
    if (run_) Release(run_->heldBodyBytes, claimed_);
    run_.reset();
    claimed_ = 0;
  }

 private:
  std::shared_ptr<Run> run_;
  sys::MemoryClaim memory_;
  std::size_t hint_ = 0;
  std::size_t claimed_ = 0;
  std::string body_;
};

CallResult Failure(sys::Step step, std::string text) {
  CallResult result;
  result.error = sys::Error{std::move(text), step};
  return result;
}

// Steps up to sending: the request and its bearer header. Returns the failed
// call's result when it cannot be sent.
std::optional<CallResult> Prepare(const Client& client, const CallRequest& call, Request& out) {
  if (sys::MaybeError error = client.NewRequest(call.path, call.body, out)) {
    return Failure(sys::Step::kRequest, std::move(error->text));
  }
  AttachBearerHeader(&out, client.BearerToken);
  if (sys::MaybeError error = CheckHeaderValues(out)) {
    return Failure(sys::Step::kConnect, std::move(error->text));
  }
  for (auto& [name, value] : out.header) value = std::string(TrimBlanksAndLineEnd(value));
  if (const sys::MaybeError& error = client.SendError()) {
    return Failure(sys::Step::kConnect, SendErrorPrefix(out) + error->text);
  }
  return std::nullopt;
}

void StartOne(const Client& client, const std::shared_ptr<Run>& run, std::size_t index,
              const CallRequest& call) {
  Request request;
  if (std::optional<CallResult> failed = Prepare(client, call, request)) {
    return run->onDone(index, std::move(*failed));
  }
  ExchangeLimits limits;
  limits.deadline = std::chrono::steady_clock::now() +
                    std::max(run->limits.timeout, std::chrono::milliseconds(1));
  limits.maxWireBodyBytes = run->limits.maxBodyBytes;
  limits.owner = &client;
  auto body = std::make_shared<HeldBody>(run, client.Engine().ReplyMemory());
  std::string prefix = SendErrorPrefix(request);
  StartExchange(client.Engine(), client.Trust(), std::move(request), limits, body,
                [run, index, body, prefix = std::move(prefix)](ExchangeOutcome outcome) mutable {
                  CallResult result;
                  if (!outcome.error) {
                    result.body = body->TakeText();
                    // The claim goes with the text; the rest of the body
                    // lives on only to hold it.
                    result.bodyMemory = std::shared_ptr<sys::MemoryClaim>(body, &body->Memory());
                    result.httpStatus = outcome.httpStatus;
                  } else {
                    try {
                      if (outcome.error->step == sys::Step::kConnect) {
                        outcome.error->text.insert(0, prefix);
                      }
                    } catch (const std::bad_alloc&) {
                      // The failure's own text still says what went wrong.
                    }
                    result.error = std::move(outcome.error);
                  }
                  run->onDone(index, std::move(result));
                  body->LeaveRun();  // what the body claimed of the run counts no more
                  body.reset();
                });
}

// Tells a call that could not be started, without fail: a text that cannot
// be made is left out.
void FailStart(const Run& run, std::size_t index, std::string_view why) noexcept {
  CallResult failed{sys::Error{{}, sys::Step::kConnect}, {}, 0};
  try {
    failed.error->text = why;
  } catch (...) {
  }
  run.onDone(index, std::move(failed));
}

}  // namespace

void StartCalls(const Client& client, std::span<const CallRequest> requests,
                const CallLimits& limits, CallDone onDone) {
  auto run = std::make_shared<Run>(limits, std::move(onDone));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // A call that cannot be started fails alone; those already started go on
    // and keep what they share alive themselves.
    try {
      StartOne(client, run, i, requests[i]);
    } catch (const std::bad_alloc&) {
      FailStart(*run, i, "out of memory starting the call");
    } catch (const std::exception& e) {
      FailStart(*run, i, e.what());
    }
  }
}

void RunCalls(const Client& client, std::span<const CallRequest> requests, const CallLimits& limits,
              const CallDone& onDone) {
  // Each call's result goes to its own slot and its place in the order of
  // arrival, so handing it over takes no memory.
  struct Arrivals {
    explicit Arrivals(std::size_t calls)
        : results(calls), order(calls), left(static_cast<std::ptrdiff_t>(calls)) {}
    std::vector<CallResult> results;
    std::vector<std::size_t> order;
    std::atomic<std::size_t> arrived = 0;
    std::latch left;
  };
  auto arrivals = std::make_shared<Arrivals>(requests.size());
  StartCalls(client, requests, limits, [arrivals](std::size_t index, CallResult&& result) {
    arrivals->results[index] = std::move(result);
    arrivals->order[arrivals->arrived.fetch_add(1, std::memory_order_relaxed)] = index;
    arrivals->left.count_down();
  });
  arrivals->left.wait();
  std::exception_ptr thrown;
  for (std::size_t index : arrivals->order) {
    if (thrown) continue;
    try {
      onDone(index, std::move(arrivals->results[index]));
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace common
