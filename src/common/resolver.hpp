#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sys/error.hpp"

struct ares_channeldata;

namespace common {

// Name lookups of the calls, run as asynchronous queries on the engine's
// event loops: no thread waits for a name. The hosts file is read first, so
// a name it holds is answered at once, whatever DNS does and whatever the
// owner holds; DNS is asked only for the others.
//
// A name being looked up is looked up once, however many calls ask for it
// meanwhile; they all get that one answer. Each caller says by when it gives
// up: it is answered `timed out` then, and a lookup that no caller waits for
// any more is dropped with its queries, so no lookup outlives the latest
// deadline of its callers.
//
// Capacity is shared by owners (one per cluster): an owner may wait for a
// bounded number of distinct names at once, and so may the whole process;
// beyond, a lookup fails at once. An owner whose names never resolve, its
// redirects' names included, thus holds only its own share.
class Resolver {
 public:
  using Addresses = std::vector<boost::asio::ip::address>;
  // The error reads like `lookup <host>: <reason>`.
  using Done = std::function<void(const sys::MaybeError& error, const Addresses& addresses)>;
  using Clock = std::chrono::steady_clock;
  // Whose lookup it is: the calls of one cluster share an owner.
  using Owner = const void*;

  struct Options {
    // The DNS servers to ask, as "address:port" separated by commas; empty:
    // those of the system's resolver configuration.
    std::string servers;
    // How long one query waits for its answer before it is sent again, and
    // how often it is sent; zero: as the system's resolver configuration says.
    std::chrono::milliseconds queryTimeout{0};
    int queryTries = 0;
    std::size_t maxNames = 256;
    std::size_t maxNamesPerOwner = 32;
  };

  struct Caller {
    Owner owner = nullptr;
    Clock::time_point deadline;
  };

  // `loop` names the event loop each new lookup is to run on; those loops
  // outlive the resolver and no longer run when it ends.
  Resolver(const Options& options, std::function<boost::asio::io_context&()> loop);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Looks `host` up for `caller`; `done` runs once, on an event loop, or at
  // once on the calling thread when the hosts file names the host or the
  // lookup is refused.
  void Find(const std::string& host, const Caller& caller, Done done);

 private:
  class Lookup;
  friend class Lookup;

  // Under mutex_: takes the waiters of `lookup` whose deadline has passed (all
  // of them when `all`), forgetting the lookup once none is left.
  std::vector<Done> TakeWaiters(Lookup& lookup, bool all, Clock::time_point now);

  const Options options_;
  // Reads the hosts file, from any thread: it holds no queries.
  ares_channeldata* files_ = nullptr;
  const std::function<boost::asio::io_context&()> loop_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Lookup>> lookups_;
  // Distinct names each owner waits for.
  std::unordered_map<Owner, std::size_t> namesOf_;
};

}  // namespace common
