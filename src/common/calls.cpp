#include "common/calls.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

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

CallResult Failure(std::string step, std::string text) {
  CallResult result;
  result.error = sys::Error{std::move(text), std::move(step)};
  return result;
}

// Steps up to sending: the request and its bearer header. Returns the failed
// call's result when it cannot be sent.
std::optional<CallResult> Prepare(const Client& client, const CallRequest& call, Request& out) {
  if (sys::MaybeError error = client.NewRequest(call.path, call.body, out)) {
    return Failure(RequestFailPrefix(call.path), std::move(error->text));
  }
  client.AttachBearerHeader(&out);
  if (sys::MaybeError error = CheckHeaderValues(out)) {
    return Failure(std::string(kConnectFail), std::move(error->text));
  }
  for (auto& [name, value] : out.header) value = std::string(TrimBlanksAndLineEnd(value));
  if (!client.Trust()) {
    return Failure(std::string(kConnectFail),
                   SendErrorPrefix(out) + client.TrustError().value_or(sys::Error{}).text);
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
                    if (outcome.error->step == kConnectFail) {
                      outcome.error->text.insert(0, prefix);
                    }
                    result.error = std::move(outcome.error);
                  }
                  run->onDone(index, std::move(result));
                  body->LeaveRun();  // what the body claimed of the run counts no more
                  body.reset();
                });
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
      run->onDone(i, Failure(std::string(kConnectFail), "out of memory starting the call"));
    } catch (const std::exception& e) {
      run->onDone(i, Failure(std::string(kConnectFail), e.what()));
    }
  }
}

void RunCalls(const Client& client, std::span<const CallRequest> requests, const CallLimits& limits,
              const CallDone& onDone) {
  struct Handoff {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::pair<std::size_t, CallResult>> queue;
  };
  auto handoff = std::make_shared<Handoff>();
  StartCalls(client, requests, limits, [handoff](std::size_t index, CallResult&& result) {
    const std::lock_guard lock(handoff->mutex);
    handoff->queue.emplace_back(index, std::move(result));
    handoff->ready.notify_one();
  });
  std::exception_ptr thrown;
  for (std::size_t received = 0; received < requests.size(); ++received) {
    std::unique_lock lock(handoff->mutex);
    handoff->ready.wait(lock, [&] { return !handoff->queue.empty(); });
    auto [index, result] = std::move(handoff->queue.front());
    handoff->queue.pop_front();
    lock.unlock();
    if (thrown) continue;
    try {
      onDone(index, std::move(result));
    } catch (...) {
      thrown = std::current_exception();
    }
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace common
