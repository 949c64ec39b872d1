/*
 * Opens a TLS connection over a non-blocking socket and moves bytes through it, blocking the
 * calling thread in poll up to one fixed deadline. Connect resolves and dials first, then runs the
 * handshake; Receive and Send need that to have succeeded. GnuTLS calls back into Pull and Push
 * for the raw socket bytes, and both go through WaitingIo. What went wrong there is left in
 * timedOut_ and failureText_, which the outer steps check before they fall back on the GnuTLS
 * error code.
 */
#include "common/tls_stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "sys/system_error.hpp"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left polls for 1 ms instead of spinning at 0. A passed deadline gives 0,
// since poll takes a negative time as no limit, and the upper bound keeps the cast to int from
// overflowing.
int MillisecondsLeft(Deadline deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// The two vectors run in parallel: lengths[i] belongs to addresses[i], so entries go in through
// Add.
struct AddressList {
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
  void Add(const sockaddr* address, socklen_t length) {
    sockaddr_storage copy{};
    std::memcpy(&copy, address, std::min<std::size_t>(length, sizeof copy));
    addresses.push_back(copy);
    lengths.push_back(length);
  }
};

// A name lookup that may outlast the call that asked for it: the lookup thread
// and the waiting call share it, and whoever leaves last frees it.
struct Lookup {
  // Guards finished, status and result.
  std::mutex mutex;
  std::condition_variable done;
  // The condition the waiter tests, so a spurious wake-up or a lookup that ended before the wait
  // began does no harm.
  bool finished = false;
  int status = 0;
  AddressList result;
};

void RunLookup(Lookup& lookup, const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  // Runs without the lock, so the waiting call can reach its deadline and leave while the system's
  // lookup is still busy.
  const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  AddressList result;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) result.Add(a->ai_addr, a->ai_addrlen);
  if (found != nullptr) freeaddrinfo(found);
  const std::lock_guard lock(lookup.mutex);
  lookup.status = status;
  lookup.result = std::move(result);
  lookup.finished = true;
  lookup.done.notify_all();
}

// Address literals need no lookup; names are looked up on a thread of their
// own, since the system's lookup has no time limit the call could give it.
sys::MaybeError Resolve(const std::string& host, const std::string& port, Deadline deadline,
                        AddressList& out) {
  const int portNumber = std::atoi(port.c_str());
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(portNumber));
    out.Add(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    return std::nullopt;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(portNumber));
    out.Add(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    return std::nullopt;
  }
  // The thread holds its own share of the Lookup and its own copies of host and port, because it
  // may still run after this function has returned.
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, port] { RunLookup(*lookup, host, port); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the lookup runs right here and the deadline cannot cut it short. It sets
    // finished, so the wait below returns at once.
    RunLookup(*lookup, host, port);
  }
  std::unique_lock lock(lookup->mutex);
  // The result is that of the condition: false means still unfinished at the deadline. The
  // detached thread then frees the Lookup when it ends.
  if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
    return sys::Error{"lookup " + host + ": timed out"};
  }
  // An empty list with status 0 is reported as EAI_NONAME, since the text for 0 would not describe
  // a failure. Success therefore hands at least one address to ConnectTcp.
  if (lookup->status != 0 || lookup->result.addresses.empty()) {
    return sys::Error{
        "lookup " + host + ": " +
        sys::LowerFirstLetter(gai_strerror(lookup->status != 0 ? lookup->status : EAI_NONAME))};
  }
  out = std::move(lookup->result);
  return std::nullopt;
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
  inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char scratch[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), scratch) == 1 ||
         inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

boost::system::error_code TimedOut() { return boost::asio::error::timed_out; }

}  // namespace

TlsStream::TlsStream(std::shared_ptr<const TlsTrust> trust, Deadline deadline)
    : trust_(std::move(trust)), deadline_(deadline) {}

TlsStream::~TlsStream() {
  if (session_ != nullptr) gnutls_deinit(session_);
  if (fd_ >= 0) ::close(fd_);
}

// The time left is worked out again in each round, so interrupting signals cannot stretch the
// wait. True may also mean an error or hang-up on the socket, which the caller's next socket call
// reports. After false, timedOut_ tells a passed deadline from a failed poll, whose errno is still
// set.
bool TlsStream::Await(short events) {
  for (;;) {
    pollfd p{fd_, events, 0};
    const int left = MillisecondsLeft(deadline_);
    const int ready = ::poll(&p, 1, left);
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) {
      timedOut_ = ready == 0;
      return false;
    }
  }
}

// Tries the addresses in the order given, all under the same deadline, and keeps the first that
// connects in fd_. If none does, the error is that of the last one tried.
sys::MaybeError TlsStream::ConnectTcp(const std::string& host, const std::string& port) {
  AddressList addresses;
  if (sys::MaybeError error = Resolve(host, port, deadline_, addresses)) return error;
  std::string lastFailure;
  for (std::size_t i = 0; i < addresses.addresses.size(); ++i) {
    const sockaddr_storage& address = addresses.addresses[i];
    const std::string where = AddressText(address);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastFailure = sys::SystemErrorText("dial tcp", where, errno);
      continue;
    }
    fd_ = fd;
    int status = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), addresses.lengths[i]);
    int failure = status == 0 ? 0 : errno;
    // A non-blocking connect ends later: once the socket is writable, SO_ERROR holds the outcome.
    // It is read into failure, so 0 there leads into the success branch below.
    if (failure == EINPROGRESS) {
      if (!Await(POLLOUT)) {
        failure = timedOut_ ? ETIMEDOUT : errno;
      } else {
        socklen_t length = sizeof failure;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
      }
    }
    if (failure == 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      return std::nullopt;
    }
    ::close(fd);
    // Keeps the destructor from closing this number again, which may belong to another file by
    // then.
    fd_ = -1;
    lastFailure = timedOut_ ? "dial tcp " + where + ": i/o timeout"
                            : sys::SystemErrorText("dial tcp", where, failure);
    // The other addresses share the deadline, so they would have no time left either.
    if (timedOut_) break;
  }
  return sys::Error{lastFailure};
}

sys::MaybeError TlsStream::Handshake(const std::string& host) {
  auto failed = [](std::string_view what, int rc) {
    return sys::Error{std::string(what) + gnutls_strerror(rc)};
  };
  int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    // Keeps the destructor from releasing a session that was never set up.
    session_ = nullptr;
    return failed("tls: ", rc);
  }
  rc = gnutls_priority_set(session_, trust_->Priority());
  if (rc >= 0) rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, trust_->Credentials());
  if (rc < 0) return failed("tls: ", rc);
  // Only names are sent as the server name; address literals never are.
  if (!IsAddressLiteral(host)) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, host.data(), host.size());
  }
  static const char kHttp11[] = "http/1.1";
  // The length leaves out the terminating zero: 8 bytes for "http/1.1".
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kHttp11)),
                          sizeof kHttp11 - 1};
  gnutls_alpn_set_protocols(session_, &protocol, 1, 0);
  // The check runs inside gnutls_handshake and fails it with the verification error handled below.
  // GnuTLS keeps the pointer to the name, not a copy, so host must stay alive until the handshake
  // is over.
  if (trust_->Verifies()) gnutls_session_set_verify_cert(session_, host.c_str(), 0);
  // Has to come before the handshake, which makes the offer. The result is ignored because a
  // session that cannot be used just means a full handshake.
  if (std::optional<std::string> kept = trust_->Session(peer_)) {
    gnutls_session_set_data(session_, kept->data(), kept->size());
  }
  // The callbacks get this pointer back; it stays valid because the stream can be neither copied
  // nor moved.
  gnutls_transport_set_ptr(session_, this);
  gnutls_transport_set_pull_function(session_, Pull);
  gnutls_transport_set_push_function(session_, Push);
  // A non-fatal code, such as one for a warning alert, lets the handshake go on. Waiting for the
  // socket happens inside Pull and Push.
  do {
    rc = gnutls_handshake(session_);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  if (rc >= 0) return std::nullopt;
  // Tested before the code itself, since GnuTLS sees a timeout only as a failed pull or push.
  if (timedOut_) return sys::Error{"tls: handshake timeout"};
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    gnutls_datum_t reason{};
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    std::string text = "tls: failed to verify certificate";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &reason, 0) == 0) {
      text += ": " + std::string(reinterpret_cast<const char*>(reason.data), reason.size);
      gnutls_free(reason.data);
    }
    return sys::Error{std::move(text)};
  }
  if (!failureText_.empty()) return sys::Error{"tls: " + failureText_};
  return failed("tls: ", rc);
}

// peer_ is set first because Handshake looks up the kept session by it. Host "::1" and port "443"
// give "::1:443"; it serves as a key, so no brackets are needed.
sys::MaybeError TlsStream::Connect(const std::string& host, const std::string& port) {
  peer_ = host + ":" + port;
  if (sys::MaybeError error = ConnectTcp(host, port)) return error;
  return Handshake(host);
}

// With TLS 1.3 a ticket arrives after the handshake and is taken in by a later read, so a call
// straight after Connect may find none to keep.
void TlsStream::KeepSession() {
  if (session_ == nullptr ||
      (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_SESSION_TICKET) == 0)
    return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_, &data) < 0) return;
  std::string copy(reinterpret_cast<const char*>(data.data), data.size);
  gnutls_free(data.data);
  trust_->KeepSession(peer_, std::move(copy));
}

// Tries the socket first and polls only when it would block. A 0 from recv, the peer's close, is
// passed on as it is.
template <class Io>
ssize_t TlsStream::WaitingIo(short events, Io io) {
  for (;;) {
    const ssize_t done = io();
    if (done >= 0) return done;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      failureText_ = sys::LowerFirstLetter(std::strerror(errno));
      gnutls_transport_set_errno(session_, errno);
      return -1;
    }
    if (!Await(events)) {
      gnutls_transport_set_errno(session_, timedOut_ ? ETIMEDOUT : errno);
      return -1;
    }
  }
}

ssize_t TlsStream::Pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
  auto& stream = *static_cast<TlsStream*>(self);
  return stream.WaitingIo(POLLIN, [&] { return ::recv(stream.fd_, data, size, 0); });
}

// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
// which would end the process by default.
ssize_t TlsStream::Push(gnutls_transport_ptr_t self, const void* data, std::size_t size) {
  auto& stream = *static_cast<TlsStream*>(self);
  return stream.WaitingIo(POLLOUT, [&] { return ::send(stream.fd_, data, size, MSG_NOSIGNAL); });
}

// A timeout wins over any code. Otherwise the socket error's text from WaitingIo is kept if there
// is one, as it says more than the GnuTLS text. The connection_aborted value only marks the
// failure; FailureText has the cause.
void TlsStream::RecordFailure(int code, boost::system::error_code& ec) {
  if (timedOut_) {
    ec = TimedOut();
    return;
  }
  if (failureText_.empty()) failureText_ = gnutls_strerror(code);
  ec = boost::asio::error::connection_aborted;
}

std::size_t TlsStream::Receive(void* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    const ssize_t got = gnutls_record_recv(session_, data, size);
    if (got > 0) {
      ec = {};
      return static_cast<std::size_t>(got);
    }
    // A peer that closes without a closing alert ends the stream all the
    // same; a reply cut short by it is still told apart by its length.
    if (got == 0 || got == GNUTLS_E_PREMATURE_TERMINATION) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED) continue;
    // Tickets and other post-handshake messages are taken in stride.
    if (gnutls_error_is_fatal(static_cast<int>(got)) == 0) continue;
    RecordFailure(static_cast<int>(got), ec);
    return 0;
  }
}

// May send less than asked. With a record limit of 16384 bytes, 20000 bytes return 16384 and the
// caller has to send the other 3616.
std::size_t TlsStream::Send(const void* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    const ssize_t sent = gnutls_record_send(session_, data, size);
    if (sent >= 0) {
      ec = {};
      return static_cast<std::size_t>(sent);
    }
    // GnuTLS expects an interrupted send to be repeated with the same arguments, which the loop
    // does.
    if (sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED) continue;
    RecordFailure(static_cast<int>(sent), ec);
    return 0;
  }
}

}  // namespace common
