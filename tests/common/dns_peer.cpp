/*
 * A background thread reads DNS queries from a loopback UDP socket and either answers them or
 * records their names with the time. The constructor opens the socket and the wake pipe before it
 * starts the thread; the destructor writes to the pipe, joins the thread and only then closes the
 * descriptors. The recorded queries are shared with the test's threads under one mutex, and a
 * condition variable announces each addition.
 */
#include "dns_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

namespace common::testpeer {
namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::uint16_t kTypeA = 1;

// Big-endian, as DNS sends its numbers: the bytes 0x01 0x00 give 256. The caller makes sure that
// two bytes are there.
std::uint16_t Get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void Put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

// The first question's name, lower case, and where the question ends; false
// for a datagram that holds none.
bool ReadQuestion(const unsigned char* data, std::size_t size, std::string& name, std::size_t& end,
                  std::uint16_t& type) {
  // Bytes 4 and 5 of the header count the questions; the size is checked first so that they exist.
  if (size < kHeaderBytes || Get16(data + 4) == 0) return false;
  std::size_t at = kHeaderBytes;
  while (at < size && data[at] != 0) {
    const std::size_t length = data[at++];
    // A label is a length byte and that many characters: 1 "q" 4 "test" 0 becomes "q.test".
    // Lengths above 63 are not plain labels (DNS uses the two top bits for compression pointers),
    // so they are refused, not followed.
    if (length > 63 || at + length > size) return false;
    if (!name.empty()) name.push_back('.');
    for (std::size_t i = 0; i < length; ++i) {
      name.push_back(static_cast<char>(std::tolower(data[at + i])));
    }
    at += length;
  }
  // `at` is on the closing zero byte, followed by two bytes each of type and class, five in all. A
  // name that ran to the datagram's end without its zero byte fails here too.
  if (at + 5 > size) return false;
  type = Get16(data + at + 1);
  end = at + 5;
  return true;
}

// The dot test keeps the match to whole labels: in zone "q.test", "a.q.test" matches and "aq.test"
// does not. Names arrive in lower case, so the zone has to be given that way.
bool InZone(const std::string& name, const std::string& zone) {
  if (name == zone) return true;
  return name.size() > zone.size() && name.ends_with(zone) &&
         name[name.size() - zone.size() - 1] == '.';
}

}  // namespace

DnsPeer::DnsPeer(std::string answeredZone, std::uint16_t port) : zone_(std::move(answeredZone)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // After the bind, getsockname overwrites the address with the bound one, which turns a requested
  // port 0 into the port the system chose.
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot open the DNS peer's socket");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

DnsPeer::~DnsPeer() {
  // The byte's value does not matter: Serve returns as soon as the pipe's read end is ready.
  const char stop = 0;
  (void)!::write(wake_[1], &stop, 1);
  thread_.join();
  ::close(socket_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::size_t DnsPeer::Swallowed() const {
  const std::lock_guard lock(mutex_);
  return swallowed_.size();
}

std::size_t DnsPeer::SwallowedSince(Clock::time_point since) const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      swallowed_.begin(), swallowed_.end(), [since](const auto& q) { return q.first >= since; }));
}

std::vector<std::string> DnsPeer::SwallowedNames() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& query : swallowed_) names.push_back(query.second);
  return names;
}

void DnsPeer::WaitForQueryOf(const std::string& name) const {
  std::unique_lock lock(mutex_);
  // The predicate looks through all recorded queries, so one that came before this call ends the
  // wait at once. There is no time limit, and `name` must be in lower case, as recorded.
  arrived_.wait(lock, [&] {
    return std::any_of(swallowed_.begin(), swallowed_.end(),
                       [&](const auto& query) { return query.second == name; });
  });
}

void DnsPeer::Serve() {
  std::array<unsigned char, 4096> datagram{};
  for (;;) {
    std::array<pollfd, 2> waits{{{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) continue;
    // Checked before the socket, so that queries still queued cannot delay the shutdown.
    if (waits[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(socket_, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got <= 0) continue;
    std::string name;
    std::size_t questionEnd = 0;
    std::uint16_t type = 0;
    if (!ReadQuestion(datagram.data(), static_cast<std::size_t>(got), name, questionEnd, type)) {
      continue;
    }
    if (!InZone(name, zone_)) {
      const std::lock_guard lock(mutex_);
      swallowed_.emplace_back(Clock::now(), std::move(name));
      arrived_.notify_all();
      continue;
    }
    // The question as asked, then one address record for an A query.
    std::string reply(reinterpret_cast<const char*>(datagram.data()), 2);
    // 0x8180 marks a response without error, with recursion desired and available.
    Put16(reply, static_cast<std::uint16_t>(0x8180 | (Get16(datagram.data() + 2) & 0x0100)));
    Put16(reply, 1);
    // Other types get a successful reply with no records, so the asker learns there is no such
    // address instead of waiting for a timeout.
    Put16(reply, type == kTypeA ? 1 : 0);
    Put16(reply, 0);
    Put16(reply, 0);
    // Copied from the datagram, not from `name`, so the asker gets its own spelling back, upper
    // case included.
    reply.append(reinterpret_cast<const char*>(datagram.data()) + kHeaderBytes,
                 questionEnd - kHeaderBytes);
    if (type == kTypeA) {
      // A compression pointer: the two top bits mark it, and the rest, 12, is the offset of the
      // question's name right behind the header.
      Put16(reply, 0xc00c);
      Put16(reply, kTypeA);
      Put16(reply, 1);
      // The time to live has 32 bits, written as two halves: 0 and 60 make 60 seconds.
      Put16(reply, 0);
      Put16(reply, 60);
      Put16(reply, 4);
      // The length is given because the address holds zero bytes, at the first of which a plain
      // string append would stop.
      reply.append("\x7f\x00\x00\x01", 4);
    }
    ::sendto(socket_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
             fromLength);
  }
}

}  // namespace common::testpeer
