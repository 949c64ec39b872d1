#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace sim {

// One io_context per thread. A connection lives on one of them from accept
// to close, so its handlers run where its socket completes instead of waking
// another thread for every 16 KiB record of a large reply.
class IoPool {
 public:
  explicit IoPool(unsigned threads);

  // The context for the next connection, round robin.
  boost::asio::io_context& Next();
  boost::asio::io_context& First() { return *contexts_.front(); }

  // Runs every context, the first on the calling thread, until Stop.
  void Run();
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace sim
