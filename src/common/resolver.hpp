#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/error.hpp"
#include "sys/thread_pool.hpp"

namespace common {

// Name lookups of the calls, on a few threads of their own: the system's
// lookup blocks and has no time limit a call could give it. A name being
// looked up is looked up once, however many calls ask for it meanwhile; they
// all get that one answer. A lookup that never ends holds one thread and the
// calls waiting for that name, each until its own time limit.
class Resolver {
 public:
  using Addresses = std::vector<boost::asio::ip::address>;
  // The error reads like `lookup <host>: <reason>`.
  using Done = std::function<void(const sys::MaybeError& error, const Addresses& addresses)>;

  explicit Resolver(std::size_t threads);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks `host` up; `done` runs once, on a lookup thread, or at once on the
  // calling thread when the lookup cannot even be queued.
  void Find(const std::string& host, Done done);

  // Why lookup threads are missing, if any could not be started.
  const sys::MaybeError& StartFailure() const noexcept { return threads_.StartFailure(); }

 private:
  void Run(const std::string& host);

  // Distinct names waiting or being looked up at once; beyond, a lookup
  // fails at once. Only redirects name hosts besides the API's own.
  static constexpr std::size_t kMaxNames = 256;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<Done>> waiting_;
  sys::ThreadPool threads_;
};

}  // namespace common
