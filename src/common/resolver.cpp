/*
 * Runs blocking system lookups on a thread pool and joins requests for the same name. Find files
 * the callback in waiting_ under the host and queues Run only for a name not yet there; Run looks
 * the name up, takes the whole entry out under mutex_ and answers everyone in it.
 */
#include "common/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sys/system_error.hpp"

namespace common {
namespace {

sys::MaybeError LookUp(const std::string& host, Resolver::Addresses& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps an address from being listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto& v4 = *reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      boost::asio::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &v4.sin_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v4(bytes));
    } else if (a->ai_family == AF_INET6) {
      const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      boost::asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &v6.sin6_addr, bytes.size());
      out.emplace_back(boost::asio::ip::address_v6(bytes, v6.sin6_scope_id));
    }
  }
  if (found != nullptr) freeaddrinfo(found);
  if (status == 0 && !out.empty()) return std::nullopt;
  // Success without a usable address counts as an unknown name.
  const int reason = status != 0 ? status : EAI_NONAME;
  return sys::Error{"lookup " + host + ": " + sys::LowerFirstLetter(gai_strerror(reason))};
}

}  // namespace

Resolver::Resolver(std::size_t threads) : threads_({.threads = threads}) {}

Resolver::~Resolver() { threads_.Stop(); }

void Resolver::Find(const std::string& host, Done done) {
  {
    const std::lock_guard lock(mutex_);
    if (auto found = waiting_.find(host); found != waiting_.end()) {
      found->second.push_back(std::move(done));
      return;
    }
    if (waiting_.size() < kMaxNames) {
      waiting_[host].push_back(std::move(done));
      // Submitting under the lock means Run cannot take the entry before this call is done with
      // it, so on refusal the callback is still there to move back.
      if (threads_.Submit([this, host] { Run(host); }) == sys::ThreadPool::Admission::kAccepted) {
        return;
      }
      done = std::move(waiting_[host].back());
      waiting_.erase(host);
    }
  }
  // Callbacks run with the mutex released, here and in Run, so one may call Find again without a
  // deadlock.
  done(sys::Error{"lookup " + host + ": too many lookups at once"}, {});
}

void Resolver::Run(const std::string& host) {
  Addresses addresses;
  const sys::MaybeError error = LookUp(host, addresses);
  std::vector<Done> waiters;
  {
    const std::lock_guard lock(mutex_);
    auto found = waiting_.find(host);
    if (found == waiting_.end()) return;
    waiters = std::move(found->second);
    waiting_.erase(found);
  }
  for (Done& done : waiters) done(error, addresses);
}

}  // namespace common
