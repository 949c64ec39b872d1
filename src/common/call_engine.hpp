#pragma once

// The call engine: where every management API call runs.
//
// Threads. A fixed set, all made when the engine is made: the I/O threads.
// - They (by default one per core, at least two, at most sixteen) run
//   every call's I/O as asynchronous operations: connecting, the TLS
//   handshake, every read and write. Each thread runs an event loop of its
//   own, and each call is given to the next loop in turn and stays there, so
//   its steps never wait for a wake-up on another thread. A call waiting for
//   its peer holds no thread, so the thirteen calls of a scrape, and the calls
//   of any number of scrapes at once, share these threads; the handshakes,
//   which are CPU work, spread over them.
// - Name lookups (Resolver) run on the same loops as asynchronous queries with
//   timers of their own: no thread is made or held for a lookup, one lookup
//   per name at a time is shared by the calls that need it, and a lookup ends
//   by the latest deadline of its callers.
// A call's steps run one after another on its loop's strand, so nothing of one
// call is touched by two threads at once. What the caller is told when a call
// ends runs on an I/O thread.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/resolver.hpp"
#include "sys/error.hpp"
#include "sys/memory_budget.hpp"
#include "sys/memory_limit.hpp"
#include "sys/thread_pool.hpp"

namespace common {

class CallEngine {
 public:
  struct Options {
    // 0: one per core, within [2, 16].
    std::size_t ioThreads = 0;
    Resolver::Options lookups = {};
  };

  explicit CallEngine(const Options& options);
  CallEngine() : CallEngine(Options{}) {}
  // Ends every thread; calls still running are dropped without an answer, so
  // the engine outlives every caller that waits for one.
  ~CallEngine();
  CallEngine(const CallEngine&) = delete;
  CallEngine& operator=(const CallEngine&) = delete;

  // The event loop the next call is to run on, each in turn.
  boost::asio::io_context& Io() noexcept {
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  }
  Resolver& Lookups() noexcept { return resolver_; }
  // What the replies of every call hold and decode to at once, whichever
  // client or scrape they belong to: one budget for the process.
  sys::MemoryBudget& ReplyMemory() noexcept { return replyMemory_; }
  std::size_t IoThreads() const noexcept { return threads_.Threads(); }
  // Why threads are missing, if any could not be started.
  const sys::MaybeError& StartFailure() const noexcept { return threads_.StartFailure(); }

  // Receives the text of an exception that escaped a step of a call; only
  // that step is lost. Set it before the first call.
  std::function<void(std::string_view)> onFailure;
  // When set, answers the calls' lookups in place of Lookups(): a seam for
  // names with the addresses a test needs. Set it before the first call.
  std::function<void(const std::string& host, Resolver::Done done)> answerLookups;

 private:
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<WorkGuard> work_;
  std::atomic<std::size_t> next_ = 0;
  sys::MemoryBudget replyMemory_{sys::kUnlimitedBudgetBytes};
  Resolver resolver_;
  sys::ThreadPool threads_;
};

}  // namespace common
