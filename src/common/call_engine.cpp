#include "common/call_engine.hpp"

#include <algorithm>
#include <exception>

namespace common {
namespace {

std::size_t IoThreadCount(std::size_t wanted) {
  return wanted != 0 ? wanted : sys::ThreadsPerCore();
}

}  // namespace

CallEngine::CallEngine(const Options& options)
    : io_(static_cast<int>(IoThreadCount(options.ioThreads))),
      work_(std::make_unique<
            boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      resolver_(std::max<std::size_t>(options.lookupThreads, 1)),
      threads_({.threads = IoThreadCount(options.ioThreads)}) {
  for (std::size_t i = 0; i < threads_.Threads(); ++i) {
    threads_.Submit([this] {
      // A step that throws loses only itself; the thread goes on serving
      // the other calls.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          if (onFailure) onFailure(e.what());
        } catch (...) {
          if (onFailure) onFailure("unknown exception");
        }
      }
    });
  }
}

CallEngine::~CallEngine() {
  work_.reset();
  io_.stop();
  threads_.Stop();
}

}  // namespace common
