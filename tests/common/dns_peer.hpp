#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace common::testpeer {

// A DNS server on a UDP socket of the loopback address: it answers the A
// queries for names under `answeredZone` with 127.0.0.1 (and AAAA queries
// there with no address), and reads every other query without ever
// answering it. Every query that arrives is counted with the time it came.
class DnsPeer {
 public:
  using Clock = std::chrono::steady_clock;

  // port 0: any free port.
  explicit DnsPeer(std::string answeredZone, std::uint16_t port = 0);
  ~DnsPeer();
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  std::uint16_t Port() const noexcept { return port_; }
  // "127.0.0.1:<port>", as a server list names it.
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Queries for names outside the answered zone: all of them, and those
  // that came at `since` or later.
  std::size_t Swallowed() const;
  std::size_t SwallowedSince(Clock::time_point since) const;
  // The names of the swallowed queries, in the order they came.
  std::vector<std::string> SwallowedNames() const;
  // Waits until a query for `name` was swallowed.
  void WaitForQueryOf(const std::string& name) const;

 private:
  void Serve();

  const std::string zone_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::pair<Clock::time_point, std::string>> swallowed_;
  std::thread thread_;
};

}  // namespace common::testpeer
