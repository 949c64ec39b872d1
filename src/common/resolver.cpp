#include "common/resolver.hpp"

#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <new>
#include <utility>

#include "sys/system_error.hpp"

namespace common {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Rounds of reading one socket before other work of the loop gets its turn.
constexpr int kReadRounds = 16;

// The reasons keep the wording of the system's own lookup errors.
std::string Reason(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENONAME:
    case ARES_EBADNAME:
      return sys::LowerFirstLetter(gai_strerror(EAI_NONAME));
    case ARES_ENODATA:
      return sys::LowerFirstLetter(gai_strerror(EAI_NODATA));
    case ARES_ETIMEOUT:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
      return sys::LowerFirstLetter(gai_strerror(EAI_AGAIN));
    case ARES_ENOMEM:
      return sys::LowerFirstLetter(gai_strerror(EAI_MEMORY));
    default:
      return sys::LowerFirstLetter(ares_strerror(status));
  }
}

sys::Error LookupError(const std::string& host, std::string_view reason) {
  return sys::Error{"lookup " + host + ": " + std::string(reason)};
}

bool ReadableNow(int fd) {
  pollfd wait{fd, POLLIN, 0};
  return ::poll(&wait, 1, 0) > 0 && wait.revents != 0;
}

void Append(Resolver::Addresses& out, int family, const void* bytes, unsigned long scope = 0) {
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type v4;
    std::memcpy(v4.data(), bytes, v4.size());
    out.emplace_back(asio::ip::address_v4(v4));
  } else if (family == AF_INET6) {
    asio::ip::address_v6::bytes_type v6;
    std::memcpy(v6.data(), bytes, v6.size());
    out.emplace_back(asio::ip::address_v6(v6, scope));
  }
}

Resolver::Addresses AddressesOf(const ares_addrinfo* found) {
  Resolver::Addresses out;
  for (const ares_addrinfo_node* a = found ? found->nodes : nullptr; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, a->ai_addr, sizeof v4);
      Append(out, AF_INET, &v4.sin_addr);
    } else if (a->ai_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, a->ai_addr, sizeof v6);
      Append(out, AF_INET6, &v6.sin6_addr, v6.sin6_scope_id);
    }
  }
  return out;
}

// The addresses the hosts file gives `host`, IPv4 first; none when it
// does not name it.
Resolver::Addresses HostsFileAddresses(ares_channel channel, const std::string& host) {
  Resolver::Addresses out;
  for (const int family : {AF_INET, AF_INET6}) {
    hostent* found = nullptr;
    if (ares_gethostbyname_file(channel, host.c_str(), family, &found) != ARES_SUCCESS) continue;
    const int length = family == AF_INET ? 4 : 16;
    for (char** a = found->h_addr_list; a != nullptr && *a != nullptr; ++a) {
      if (found->h_addrtype == family && found->h_length == length) Append(out, family, *a);
    }
    ares_free_hostent(found);
  }
  return out;
}

}  // namespace

// One name's queries, on one event loop: the query sockets are watched by
// the loop, a timer drives the queries' own retries and another ends the
// wait of each caller at its deadline. Everything but the waiters (which
// the resolver's mutex guards) is touched on the loop alone.
class Resolver::Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  struct Waiter {
    Owner owner;
    Clock::time_point deadline;
    Done done;
  };

  Lookup(Resolver& resolver, std::string name, asio::io_context& io)
      : host(std::move(name)), loop(io), resolver_(resolver), queryTimer_(io), deadlineTimer_(io) {}
  ~Lookup() {
    closing_ = true;
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  bool HasOwner(Owner owner) const {
    return std::any_of(waiters.begin(), waiters.end(),
                       [owner](const Waiter& w) { return w.owner == owner; });
  }
  Clock::time_point EarliestDeadline() const {
    Clock::time_point earliest = Clock::time_point::max();
    for (const Waiter& w : waiters) earliest = std::min(earliest, w.deadline);
    return earliest;
  }

  void Start() {
    {
      const std::lock_guard lock(resolver_.mutex_);
      if (forgotten) return;
    }
    ares_options options{};
    options.sock_state_cb = &Lookup::OnSocketState;
    options.sock_state_cb_data = this;
    // The hosts file was read before: DNS alone.
    char lookups[] = "b";
    options.lookups = lookups;
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
    const Options& settings = resolver_.options_;
    if (settings.queryTimeout.count() > 0) {
      options.timeout = static_cast<int>(settings.queryTimeout.count());
      mask |= ARES_OPT_TIMEOUTMS;
    }
    if (settings.queryTries > 0) {
      options.tries = settings.queryTries;
      mask |= ARES_OPT_TRIES;
    }
    int status = ares_init_options(&channel_, &options, mask);
    if (status != ARES_SUCCESS) channel_ = nullptr;
    if (status == ARES_SUCCESS && !settings.servers.empty()) {
      status = ares_set_servers_ports_csv(channel_, settings.servers.c_str());
    }
    if (status != ARES_SUCCESS) {
      Finish(LookupError(host, Reason(status)), {});
      return Close();
    }
    ArmDeadline();
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = ARES_AI_ADDRCONFIG;
    ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::OnAnswer, this);
    AfterQueries();
  }

  // Makes the deadline timer end at the earliest caller's deadline.
  void ArmDeadline() {
    if (closing_) return;
    Clock::time_point earliest;
    {
      const std::lock_guard lock(resolver_.mutex_);
      if (waiters.empty()) return;
      earliest = EarliestDeadline();
    }
    deadlineTimer_.expires_at(earliest);
    deadlineTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->OnDeadline();
    });
  }

  // Ends the queries at once; the callers still waiting get no answer.
  void Close() {
    if (closing_) return;
    closing_ = true;
    queryTimer_.cancel();
    deadlineTimer_.cancel();
    if (channel_ != nullptr) {
      ares_channel channel = std::exchange(channel_, nullptr);
      ares_destroy(channel);  // lets go of every socket through OnSocketState
    }
    for (auto& [fd, watch] : watches_) Release(*watch);
    watches_.clear();
  }

  const std::string host;
  asio::io_context& loop;
  // Under the resolver's mutex.
  std::vector<Waiter> waiters;
  bool forgotten = false;  // no longer the resolver's lookup of `host`

 private:
  struct Watch {
    Watch(asio::io_context& io, int socket) : descriptor(io), fd(socket) {}
    asio::posix::stream_descriptor descriptor;
    const int fd;
    bool wantRead = false;
    bool wantWrite = false;
    bool reading = false;
    bool writing = false;
    bool released = false;
  };

  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) noexcept {
    auto& self = *static_cast<Lookup*>(data);
    auto found = self.watches_.find(fd);
    if (readable == 0 && writable == 0) {
      if (found == self.watches_.end()) return;
      self.Release(*found->second);
      self.watches_.erase(found);
      return;
    }
    try {
      if (found == self.watches_.end()) {
        auto watch = std::make_shared<Watch>(self.loop, fd);
        error_code ec;
        watch->descriptor.assign(fd, ec);
        // A socket the loop cannot watch is never read: its query ends with
        // the retries' timer or the callers' deadline.
        if (ec) return;
        found = self.watches_.emplace(fd, std::move(watch)).first;
      }
    } catch (const std::bad_alloc&) {
      return;
    }
    found->second->wantRead = readable != 0;
    found->second->wantWrite = writable != 0;
    self.Arm(found->second);
  }

  static void OnAnswer(void* data, int status, int /*timeouts*/, ares_addrinfo* found) noexcept {
    auto& self = *static_cast<Lookup*>(data);
    Addresses addresses;
    if (!self.closing_ && status == ARES_SUCCESS) {
      try {
        addresses = AddressesOf(found);
      } catch (const std::bad_alloc&) {
        status = ARES_ENOMEM;
      }
    }
    if (found != nullptr) ares_freeaddrinfo(found);
    if (self.closing_) return;
    if (status == ARES_SUCCESS && addresses.empty()) status = ARES_ENOTFOUND;
    if (status != ARES_SUCCESS) return self.Finish(LookupError(self.host, Reason(status)), {});
    self.Finish(std::nullopt, addresses);
  }

  void Release(Watch& watch) {
    watch.released = true;
    watch.descriptor.release();  // the socket stays open: the queries close it
  }

  void Arm(const std::shared_ptr<Watch>& watch) {
    if (closing_ || watch->released) return;
    if (watch->wantRead && !watch->reading) {
      watch->reading = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [self = shared_from_this(), watch](error_code ec) {
                                     watch->reading = false;
                                     if (!ec) self->OnReadable(watch);
                                   });
    }
    if (watch->wantWrite && !watch->writing) {
      watch->writing = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [self = shared_from_this(), watch](error_code ec) {
                                     watch->writing = false;
                                     if (ec || self->closing_ || watch->released) return;
                                     self->Process(ARES_SOCKET_BAD, watch->fd);
                                     self->Arm(watch);
                                   });
    }
  }

  // Reads what the socket holds. The loop's wake-ups come as the socket
  // turns readable, so it is read until it holds nothing more.
  void OnReadable(const std::shared_ptr<Watch>& watch) {
    for (int round = 0; round < kReadRounds; ++round) {
      if (closing_ || watch->released) return;
      Process(watch->fd, ARES_SOCKET_BAD);
      if (closing_ || watch->released || !ReadableNow(watch->fd)) return Arm(watch);
    }
    asio::post(loop, [self = shared_from_this(), watch] { self->OnReadable(watch); });
  }

  void Process(ares_socket_t readFd, ares_socket_t writeFd) {
    if (channel_ == nullptr) return;
    ares_process_fd(channel_, readFd, writeFd);
    AfterQueries();
  }

  // After the queries ran: ends them once answered, else waits for their
  // next retry.
  void AfterQueries() {
    if (finished_) return Close();
    timeval wait{};
    if (ares_timeout(channel_, nullptr, &wait) == nullptr) {
      queryTimer_.cancel();
      return;
    }
    queryTimer_.expires_after(std::chrono::seconds(wait.tv_sec) +
                              std::chrono::microseconds(wait.tv_usec));
    queryTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec && !self->closing_) self->Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  void OnDeadline() {
    if (closing_) return;
    std::vector<Done> expired;
    bool dropped = false;
    {
      const std::lock_guard lock(resolver_.mutex_);
      expired = resolver_.TakeWaiters(*this, false, Clock::now());
      dropped = forgotten;
    }
    // A dropped lookup's queries end before its last callers hear of it.
    if (dropped) Close();
    const sys::MaybeError error = LookupError(host, "timed out");
    for (Done& done : expired) done(error, {});
    if (!dropped) ArmDeadline();
  }

  // Answers every caller; the queries end once the library returns.
  void Finish(const sys::MaybeError& error, const Addresses& addresses) {
    finished_ = true;
    std::vector<Done> waiting;
    {
      const std::lock_guard lock(resolver_.mutex_);
      waiting = resolver_.TakeWaiters(*this, true, Clock::now());
    }
    for (Done& done : waiting) done(error, addresses);
  }

  Resolver& resolver_;
  ares_channel channel_ = nullptr;
  bool finished_ = false;
  bool closing_ = false;
  asio::steady_timer queryTimer_;
  asio::steady_timer deadlineTimer_;
  std::unordered_map<int, std::shared_ptr<Watch>> watches_;
};

Resolver::Resolver(const Options& options, std::function<asio::io_context&()> loop)
    : options_(options), loop_(std::move(loop)) {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options files{};
  char lookups[] = "f";
  files.lookups = lookups;
  if (ares_init_options(&files_, &files, ARES_OPT_LOOKUPS) != ARES_SUCCESS) files_ = nullptr;
}

Resolver::~Resolver() {
  // The loops no longer run: the lookups still going end here, unanswered.
  // What their callers left with them goes now, while every loop it may
  // belong to is still there.
  for (auto& [host, lookup] : lookups_) {
    lookup->Close();
    lookup->waiters.clear();
  }
  if (files_ != nullptr) ares_destroy(files_);
}

void Resolver::Find(const std::string& host, const Caller& caller, Done done) {
  // The hosts file answers before any capacity is taken.
  if (const Addresses listed = HostsFileAddresses(files_, host); !listed.empty()) {
    return done(std::nullopt, listed);
  }
  {
    const std::lock_guard lock(mutex_);
    std::size_t& names = namesOf_[caller.owner];
    const auto found = lookups_.find(host);
    if (found != lookups_.end()) {
      Lookup& lookup = *found->second;
      const bool counted = lookup.HasOwner(caller.owner);
      if (counted || names < options_.maxNamesPerOwner) {
        if (!counted) ++names;
        const bool earlier = caller.deadline < lookup.EarliestDeadline();
        lookup.waiters.push_back({caller.owner, caller.deadline, std::move(done)});
        if (earlier) asio::post(lookup.loop, [lookup = found->second] { lookup->ArmDeadline(); });
        return;
      }
    } else if (lookups_.size() < options_.maxNames && names < options_.maxNamesPerOwner) {
      auto lookup = std::make_shared<Lookup>(*this, host, loop_());
      lookup->waiters.push_back({caller.owner, caller.deadline, std::move(done)});
      lookups_.emplace(host, lookup);
      ++names;
      asio::post(lookup->loop, [lookup] { lookup->Start(); });
      return;
    }
    if (names == 0) namesOf_.erase(caller.owner);
  }
  done(LookupError(host, "too many lookups at once"), {});
}

std::vector<Resolver::Done> Resolver::TakeWaiters(Lookup& lookup, bool all, Clock::time_point now) {
  std::vector<Done> taken;
  std::vector<Owner> owners;
  auto& waiters = lookup.waiters;
  for (auto w = waiters.begin(); w != waiters.end();) {
    if (!all && w->deadline > now) {
      ++w;
      continue;
    }
    taken.push_back(std::move(w->done));
    owners.push_back(w->owner);
    w = waiters.erase(w);
  }
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  for (Owner owner : owners) {
    if (lookup.HasOwner(owner)) continue;
    const auto names = namesOf_.find(owner);
    if (names != namesOf_.end() && --names->second == 0) namesOf_.erase(names);
  }
  if (waiters.empty() && !lookup.forgotten) {
    lookup.forgotten = true;
    const auto mine = lookups_.find(lookup.host);
    if (mine != lookups_.end() && mine->second.get() == &lookup) lookups_.erase(mine);
  }
  return taken;
}

}  // namespace common
