#include "common/tls_connection.hpp"

#include <arpa/inet.h>

#include <utility>

namespace common {
namespace {

bool IsAddressLiteral(const std::string& host) {
  unsigned char scratch[16];
  return inet_pton(AF_INET, host.c_str(), scratch) == 1 ||
         inet_pton(AF_INET6, host.c_str(), scratch) == 1;
}

bool Retry(int code) { return code == GNUTLS_E_AGAIN || code == GNUTLS_E_INTERRUPTED; }

}  // namespace

TlsConnection::TlsConnection(Strand strand, std::shared_ptr<const TlsTrust> trust)
    : socket_(std::move(strand)), trust_(std::move(trust)) {}

TlsConnection::~TlsConnection() {
  if (session_ != nullptr) gnutls_deinit(session_);
}

TlsConnection::Step TlsConnection::Failed(int code, std::string_view prefix) {
  if (failureText_.empty()) failureText_ = std::string(prefix) + gnutls_strerror(code);
  return {Progress::kFailed};
}

sys::MaybeError TlsConnection::Begin(const std::string& host, const std::string& peer) {
  peer_ = peer;
  hostName_ = host;
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return sys::Error{"tls: " + ec.message()};
  int rc = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    session_ = nullptr;
    return sys::Error{std::string("tls: ") + gnutls_strerror(rc)};
  }
  rc = gnutls_priority_set(session_, trust_->Priority());
  if (rc >= 0) rc = trust_->Attach(session_, hostName_, check_);
  if (rc < 0) return sys::Error{std::string("tls: ") + gnutls_strerror(rc)};
  // Only names are sent as the server name; address literals never are.
  if (!IsAddressLiteral(hostName_)) {
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, hostName_.data(), hostName_.size());
  }
  static const char kHttp11[] = "http/1.1";
  gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(const_cast<char*>(kHttp11)),
                          sizeof kHttp11 - 1};
  gnutls_alpn_set_protocols(session_, &protocol, 1, 0);
  if (std::optional<std::string> kept = trust_->Session(peer_)) {
    gnutls_session_set_data(session_, kept->data(), kept->size());
  }
  gnutls_transport_set_int(session_, socket_.native_handle());
  return std::nullopt;
}

TlsConnection::Step TlsConnection::Handshake() {
  for (;;) {
    const int rc = gnutls_handshake(session_);
    if (rc >= 0) return {Progress::kDone};
    if (Retry(rc)) {
      return {gnutls_record_get_direction(session_) == 1 ? Progress::kWantWrite
                                                         : Progress::kWantRead};
    }
    if (gnutls_error_is_fatal(rc) == 0) continue;  // a warning alert, say
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      failureText_ = check_.FailureText();
      return {Progress::kFailed};
    }
    return Failed(rc, "tls: ");
  }
}

TlsConnection::Step TlsConnection::Read(void* data, std::size_t size) {
  for (;;) {
    const ssize_t got = gnutls_record_recv(session_, data, size);
    if (got > 0) return {Progress::kDone, static_cast<std::size_t>(got)};
    // A peer that closes without a closing alert ends the stream all the
    // same; a reply cut short by it is still told apart by its length.
    if (got == 0 || got == GNUTLS_E_PREMATURE_TERMINATION) return {Progress::kEnd};
    if (Retry(static_cast<int>(got))) return {Progress::kWantRead};
    // Tickets and other post-handshake messages are taken in stride.
    if (gnutls_error_is_fatal(static_cast<int>(got)) == 0) continue;
    return Failed(static_cast<int>(got));
  }
}

TlsConnection::Step TlsConnection::Write(const void* data, std::size_t size) {
  const ssize_t sent = gnutls_record_send(session_, data, size);
  if (sent >= 0) return {Progress::kDone, static_cast<std::size_t>(sent)};
  if (Retry(static_cast<int>(sent))) {
    return {gnutls_record_get_direction(session_) == 0 ? Progress::kWantRead
                                                       : Progress::kWantWrite};
  }
  return Failed(static_cast<int>(sent));
}

void TlsConnection::Await(Progress wanted, std::function<void(boost::system::error_code)> then) {
  socket_.async_wait(wanted == Progress::kWantWrite ? boost::asio::ip::tcp::socket::wait_write
                                                    : boost::asio::ip::tcp::socket::wait_read,
                     std::move(then));
}

void TlsConnection::Cancel() noexcept {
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
