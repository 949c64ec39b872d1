/*
 * Sets up a TLS session on a connected socket and turns the TLS library's return codes into steps
 * that the asynchronous operations can act on. Begin must succeed before a handshake, read or
 * write, since those use the session it creates. The library then moves bytes through the socket's
 * descriptor itself, while Asio only waits for readiness. After each try, Classify decides whether
 * the operation finishes, waits or tries again.
 */
#include "common/tls_connection.hpp"

#include <boost/asio/error.hpp>
#include <utility>

namespace common {
namespace {

class TlsErrors final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int code) const override { return gnutls_strerror(code); }
};

}  // namespace

// Error categories compare by address, so all codes must share this one instance;
// HandshakeFailureText tells TLS errors from system errors that way.
const boost::system::error_category& TlsCategory() noexcept {
  static const TlsErrors category;
  return category;
}

TlsConnection::TlsConnection(Strand strand, std::shared_ptr<const TlsTrust> trust)
    : strand_(strand), socket_(std::move(strand)), trust_(std::move(trust)) {}

TlsConnection::~TlsConnection() {
  // Runs before the members are destroyed, so the session is gone before check_ hands back the
  // verifier whose credentials it uses.
  if (session_ != nullptr) gnutls_deinit(session_);
}

sys::MaybeError TlsConnection::Begin(const std::string& host, const std::string& peer) {
  peer_ = peer;
  hostName_ = host;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return sys::Error{"tls: " + ec.message()};
  int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    // Keeps the destructor and KeepSession from touching a session that was never set up.
    session_ = nullptr;
    return sys::Error{std::string("tls: ") + gnutls_strerror(rc)};
  }
  rc = gnutls_priority_set(session_, trust_->Priority());
  if (rc >= 0) rc = trust_->Attach(session_, hostName_, check_);
  if (rc < 0) return sys::Error{std::string("tls: ") + gnutls_strerror(rc)};
  // Only names are sent as the server name; address literals never are.
  boost::system::error_code notLiteral;
  boost::asio::ip::make_address(hostName_, notLiteral);
  if (notLiteral) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, hostName_.data(), hostName_.size());
  }
  static const char kHttp11[] = "http/1.1";
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kHttp11)),
                          sizeof kHttp11 - 1};
  // With no flags the protocol is an offer: a peer that selects none does not fail the handshake.
  gnutls_alpn_set_protocols(session_, &protocol, 1, 0);
  if (std::optional<std::string> kept = trust_->Session(peer_)) {
    gnutls_session_set_data(session_, kept->data(), kept->size());
  }
  gnutls_transport_set_int(session_, socket_.native_handle());
  return std::nullopt;
}

TlsConnection::Next TlsConnection::Classify(ssize_t rc,
                                            boost::system::error_code& failure) const noexcept {
  failure = {};
  if (rc >= 0) return Next::kDone;
  if (rc == kEnded) {
    failure = boost::asio::error::eof;
    return Next::kDone;
  }
  const int code = static_cast<int>(rc);
  if (code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED) {
    // The direction comes from the library, not the operation: a handshake, for one, waits both
    // ways.
    return gnutls_record_get_direction(session_) == 1 ? Next::kWaitWrite : Next::kWaitRead;
  }
  // Warning alerts, tickets and other post-handshake messages are taken in
  // stride; a close without a closing alert is a failure of its own.
  if (gnutls_error_is_fatal(code) == 0 && code != GNUTLS_E_PREMATURE_TERMINATION) {
    return Next::kRetry;
  }
  failure = boost::system::error_code(code, TlsCategory());
  return Next::kDone;
}

// Gathers records until the buffer is full or none is left. If 5000 bytes and then a closing alert
// arrive for a 16384-byte buffer, this call returns 5000 and the next returns kEnded, which
// Classify turns into eof.
ssize_t TlsConnection::Receive(char* data, std::size_t size) noexcept {
  if (held_ != 0) return std::exchange(held_, 0);
  std::size_t got = 0;
  while (got < size) {
    ssize_t rc = gnutls_record_recv(session_, data + got, size - got);
    if (rc > 0) {
      got += static_cast<std::size_t>(rc);
      continue;
    }
    if (rc == 0) rc = kEnded;
    const bool again = rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED;
    if (!again && gnutls_error_is_fatal(static_cast<int>(rc)) == 0 &&
        rc != GNUTLS_E_PREMATURE_TERMINATION && rc != kEnded) {
      continue;
    }
    if (got == 0) return rc;
    // Having to wait is not held back, as the next call finds that out itself.
    if (!again) held_ = rc;
    break;
  }
  return static_cast<ssize_t>(got);
}

std::string TlsConnection::HandshakeFailureText(const boost::system::error_code& ec) const {
  if (ec.category() != TlsCategory()) return "tls: " + ec.message();
  if (ec.value() != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    return std::string("tls: ") + gnutls_strerror(ec.value());
  }
  return check_.FailureText();
}

void TlsConnection::Cancel() noexcept {
  // Cancelling the socket ends only a wait already pending; the flag stops operations that start
  // or resume later.
  cancelled_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
}

void TlsConnection::KeepSession() {
  if (session_ == nullptr ||
      (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_SESSION_TICKET) == 0)
    return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(session_, &data) < 0) return;
  std::string copy(reinterpret_cast<const char*>(data.data), data.size);
  gnutls_free(data.data);
  trust_->KeepSession(peer_, std::move(copy));
}

}  // namespace common
