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
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "common/exchange.hpp"
#include "common/http_client.hpp"
#include "common/request.hpp"
#include "common/settings.hpp"
#include "logger/logger.hpp"

namespace common {
namespace {

constexpr std::string_view kConnectFail = "connect fail:";
constexpr std::string_view kBodyFail = "Parse body failure :";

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

// Takes `bytes` back, never below zero.
void Release(std::atomic<std::size_t>& held, std::size_t bytes) {
  std::size_t now = held.load(std::memory_order_relaxed);
  while (!held.compare_exchange_weak(now, now - std::min(now, bytes), std::memory_order_relaxed)) {
  }
}

// The body of one call's final reply, bounded on its own and, with the
// bodies of the other calls of the run, together. The caps apply to the
// bytes as decoded, so neither a reply without a length nor a small
// compressed bomb can grow the buffer past them.
class HeldBody : public ReplyBody {
 public:
  HeldBody(std::atomic<std::size_t>& held, const CallLimits& limits, sys::BufferPool* pool)
      : held_(held),
        maxBytes_(limits.maxBodyBytes),
        maxHeldBytes_(limits.maxHeldBodyBytes),
        pool_(pool) {}

  void Begin(std::optional<std::uint64_t> lengthHint) override {
    hint_ =
        lengthHint ? static_cast<std::size_t>(std::min<std::uint64_t>(*lengthHint, maxBytes_)) : 0;
    if (pool_ == nullptr || hint_ == 0 || body_.capacity() >= hint_) return;
    std::string kept = pool_->Take(hint_);
    // A kept buffer counts against the calls' cap like any other storage.
    if (Claim(held_, kept.capacity(), maxHeldBytes_)) {
      body_ = std::move(kept);
    } else {
      pool_->Give(std::move(kept));
    }
  }

  sys::MaybeError Append(std::string_view bytes) override {
    if (bytes.size() > maxBytes_ - body_.size()) {
      return sys::Error{"reply body exceeds " + std::to_string(maxBytes_) + " bytes"};
    }
    const std::size_t before = body_.capacity();
    std::size_t wanted = body_.size() + bytes.size();
    if (body_.empty() && before < bytes.size()) wanted = std::max(hint_, bytes.size());
    // What the body needs now is claimed before it grows; the storage it then
    // really takes (growth rounds up) is what counts against later bytes.
    const std::size_t claimed = wanted > before ? wanted - before : 0;
    if (claimed > 0 && !Claim(held_, claimed, maxHeldBytes_)) {
      return sys::Error{"reply bodies of the calls in flight exceed " +
                        std::to_string(maxHeldBytes_) + " bytes together"};
    }
    try {
      if (body_.empty() && wanted > before) body_.reserve(wanted);
      body_.append(bytes);
    } catch (const std::bad_alloc&) {
      Release(held_, claimed);
      return sys::Error{"out of memory reading the reply body"};
    }
    const std::size_t grown = body_.capacity() - std::min(before, body_.capacity());
    if (grown >= claimed) {
      held_ += grown - claimed;
    } else {
      Release(held_, claimed - grown);
    }
    return std::nullopt;
  }

  std::string& Text() { return body_; }

 private:
  std::atomic<std::size_t>& held_;
  const std::size_t maxBytes_;
  const std::size_t maxHeldBytes_;
  sys::BufferPool* const pool_;
  std::size_t hint_ = 0;
  std::string body_;
};

// One call: its request and, once it has run, how it ended.
struct Call {
  std::size_t index = 0;
  Request request;
  HTTPClient client;
};

// Failure lines name RunCalls as their caller, whichever step failed.
CallResult Fail(const std::source_location& site, std::string_view prefix, std::string text) {
  sys::Error error{std::move(text)};
  logger::Std().LogPrint(logger::At(logger::Level::Error, site), prefix, error);
  return CallResult{std::move(error), {}};
}

// A call as it ended on its own thread. The failure line of the step that
// failed (`step` + the error) is written by the thread that hands the result
// on, right before the scrape cycle's own line about it, so the two stay
// together in the log.
struct Ended {
  CallResult result;
  std::string_view step;  // empty for a call that worked
};

Ended Failed(std::string_view step, std::string text) {
  return Ended{CallResult{sys::Error{std::move(text)}, {}}, step};
}

// Steps up to sending: the request, its bearer header, a client set up for
// it. Returns the failed call's result when it cannot be sent.
std::optional<CallResult> Prepare(Call& call, std::string_view apiAddress,
                                  const CallRequest& request, const std::source_location& site) {
  if (sys::MaybeError error = NewRequest(apiAddress, request.path, request.body, call.request)) {
    return Fail(site, "get " + std::string(request.path) + " fail :", std::move(error->text));
  }
  AttachBearerHeader(&call.request);
  if (sys::MaybeError error = CheckHeaderValues(call.request)) {
    return Fail(site, kConnectFail, std::move(error->text));
  }
  for (auto& [name, value] : call.request.header) value = std::string(TrimBlanksAndLineEnd(value));
  call.client = NewHTTPClient();
  if (!call.client) {
    return Fail(site, kConnectFail, SendErrorPrefix(call.request) + call.client.setupError->text);
  }
  return std::nullopt;
}

// Finished calls on their way from the threads that ran them to the thread
// that called RunCalls, which hands them to onDone one after the other.
class Handoff {
 public:
  struct Finished {
    std::size_t index;
    Ended ended;
    std::size_t bodyStorage;  // what the body held while it was read
  };

  // Wakes the taker while still holding the lock: once the taker has the
  // last result it may end the run and destroy the handoff, so nothing of it
  // may be touched after the lock is released.
  void Put(Finished finished) {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(finished));
    ready_.notify_one();
  }

  Finished Take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    Finished finished = std::move(queue_.front());
    queue_.pop_front();
    return finished;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Finished> queue_;
};

// Runs one call to its end and passes its result on; its connection is closed
// before the caller sees the reply.
void Perform(const Call& call, const CallLimits& limits, std::atomic<std::size_t>& heldBodyBytes,
             sys::BufferPool* bodies, Handoff& handoff) noexcept {
  HeldBody body(heldBodyBytes, limits, bodies);
  Ended ended;
  try {
    ExchangeLimits exchangeLimits;
    exchangeLimits.deadline =
        std::chrono::steady_clock::now() + std::max(limits.timeout, std::chrono::milliseconds(1));
    exchangeLimits.maxWireBodyBytes = limits.maxBodyBytes;
    ExchangeOutcome outcome = Exchange(call.client, call.request, exchangeLimits, body);
    switch (outcome.step) {
      case ExchangeOutcome::Step::Done:
        ended = Ended{CallResult{std::nullopt, std::move(body.Text()), outcome.httpStatus}, {}};
        break;
      case ExchangeOutcome::Step::Send:
        ended = Failed(kConnectFail, SendErrorPrefix(call.request) + outcome.text);
        break;
      case ExchangeOutcome::Step::Read:
        ended = Failed(kBodyFail, std::move(outcome.text));
        break;
    }
  } catch (const std::bad_alloc&) {
    ended = Failed(kConnectFail, SendErrorPrefix(call.request) + "out of memory");
  } catch (const std::exception& e) {
    ended = Failed(kConnectFail, SendErrorPrefix(call.request) + e.what());
  } catch (...) {
    ended = Failed(kConnectFail, SendErrorPrefix(call.request) + "unexpected failure");
  }
  const std::size_t bodyStorage = std::max(body.Text().capacity(), ended.result.body.capacity());
  handoff.Put({call.index, std::move(ended), bodyStorage});
}

}  // namespace

void RunCalls(std::string_view apiAddress, std::span<const CallRequest> requests,
              const CallLimits& limits,
              const std::function<void(std::size_t index, CallResult&& result)>& onDone,
              sys::ThreadCrew* crew, sys::BufferPool* bodies) {
  GlobalInit();
  // Without a crew of the caller's, the calls run on a crew of this run alone.
  std::optional<sys::ThreadCrew> ownCrew;
  if (crew == nullptr) crew = &ownCrew.emplace(kCallStackBytes);
  const std::source_location site = std::source_location::current();
  std::atomic<std::size_t> heldBodyBytes = 0;
  Handoff handoff;
  std::vector<Call> calls(requests.size());
  std::size_t expected = 0;

  for (std::size_t i = 0; i < requests.size(); ++i) {
    calls[i].index = i;
    if (std::optional<CallResult> failed = Prepare(calls[i], apiAddress, requests[i], site)) {
      onDone(i, std::move(*failed));
      continue;
    }
    ++expected;
    // Every call has a thread of its own for as long as it runs: a slow or
    // large reply holds up no other call, and the handshakes run on as many
    // cores as there are calls.
    const sys::MaybeError refused =
        crew->Start([&calls, i, &limits, &heldBodyBytes, bodies, &handoff] {
          Perform(calls[i], limits, heldBodyBytes, bodies, handoff);
        });
    if (refused) {
      handoff.Put({i,
                   Failed(kConnectFail, SendErrorPrefix(calls[i].request) +
                                            "cannot start a thread for the call: " + refused->text),
                   0});
    }
  }

  // Replies are handed on here, one at a time, as they complete, while the
  // other calls go on. Every call has ended before this returns, even when
  // onDone throws.
  std::exception_ptr thrown;
  for (std::size_t received = 0; received < expected; ++received) {
    Handoff::Finished finished = handoff.Take();
    CallResult& result = finished.ended.result;
    if (!finished.ended.step.empty()) {
      logger::Std().LogPrint(logger::At(logger::Level::Error, site), finished.ended.step,
                             *result.error);
    }
    if (!thrown) {
      try {
        onDone(finished.index, std::move(result));
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    result = {};
    Release(heldBodyBytes, finished.bodyStorage);
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace common
