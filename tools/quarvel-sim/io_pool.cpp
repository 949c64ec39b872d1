/*
 * Runs one io_context per thread and hands the contexts out in turn. The work guard on each keeps
 * run() from returning while it has nothing to do, so Run blocks until Stop is called.
 */
#include "io_pool.hpp"

#include <fmt/format.h>

#include <exception>

namespace sim {
namespace {

// Keeps a thread serving even if a handler throws; a request must never end
// the simulator.
void RunContext(boost::asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // run() may be called again after an exception without a restart, so the loop resumes with
      // the remaining handlers.
      fmt::print(stderr, "quarvel-sim: request handler failed: {}\n", e.what());
    }
  }
}

}  // namespace

IoPool::IoPool(unsigned threads) {
  // At least one context is made even for 0 threads, as First and the modulo in Next need one.
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.push_back(boost::asio::make_work_guard(*contexts_.back()));
  }
}

boost::asio::io_context& IoPool::Next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void IoPool::Run() {
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([this, i] { RunContext(*contexts_[i]); });
  }
  RunContext(*contexts_.front());
  for (std::thread& t : threads) t.join();
}

void IoPool::Stop() {
  for (auto& ioc : contexts_) ioc->stop();
}

}  // namespace sim
