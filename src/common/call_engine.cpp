#include "common/call_engine.hpp"

#include <algorithm>
#include <exception>

#include "sys/run_guarded.hpp"

namespace common {
namespace {

std::size_t IoThreadCount(std::size_t wanted) {
  return wanted != 0 ? wanted : sys::ThreadsPerCore();
}

}  // namespace

CallEngine::CallEngine(const Options& options)
    : resolver_(options.lookups, [this]() -> boost::asio::io_context& { return Io(); }),
      threads_({.threads = IoThreadCount(options.ioThreads)}) {
  // One thread per loop: the loops need no locking of their own.
  // At least one, so that calls have a loop even when no thread started
  // (start-up ends then).
  for (std::size_t i = 0; i < std::max<std::size_t>(threads_.Threads(), 1); ++i) {
    loops_.push_back(std::make_unique<boost::asio::io_context>(1));
    work_.emplace_back(loops_.back()->get_executor());
  }
  for (const auto& loop : loops_) {
    threads_.Submit([this, &io = *loop] {
      // A step that throws loses only itself; the thread goes on serving
      // the other calls.
      const auto report = [this](std::string_view what) {
        if (onFailure) onFailure(what);
      };
      while (!sys::RunGuarded([&io] { io.run(); }, report)) {
      }
    });
  }
}

CallEngine::~CallEngine() {
  work_.clear();
  for (const auto& loop : loops_) loop->stop();
  threads_.Stop();
}

}  // namespace common
