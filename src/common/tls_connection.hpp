#pragma once

#include <gnutls/gnutls.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/tls_trust.hpp"
#include "sys/error.hpp"

namespace common {

// One TLS connection of one call over a non-blocking socket. The steps never
// wait: each says whether it is done, failed, or needs the socket to be
// readable or writable first, and the caller waits for that with Await.
class TlsConnection {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  TlsConnection(Strand strand, std::shared_ptr<const TlsTrust> trust);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  boost::asio::ip::tcp::socket& Socket() noexcept { return socket_; }

  enum class Progress { kDone, kWantRead, kWantWrite, kEnd, kFailed };
  struct Step {
    Progress progress;
    std::size_t bytes = 0;  // moved by a read or write that is kDone
  };

  // Sets up the TLS session for `host` (a name or an address literal, IPv6
  // without brackets) once the socket is connected: the server name for
  // names, the peer's certificate verified for `host` as a TLS server unless
  // the trust verifies nothing, a session kept for `peer` offered again.
  sys::MaybeError Begin(const std::string& host, const std::string& peer);
  Step Handshake();
  // kEnd: the peer closed, with or without saying so.
  Step Read(void* data, std::size_t size);
  Step Write(const void* data, std::size_t size);

  // Calls `then` once the socket is ready as `wanted` asks, or with the
  // failure when the wait ends otherwise (Cancel among them).
  void Await(Progress wanted, std::function<void(boost::system::error_code)> then);
  void Cancel() noexcept;

  // Keeps the session the peer handed out, if it did, for later connections.
  void KeepSession();

  // What the last failed step failed of.
  const std::string& FailureText() const noexcept { return failureText_; }

 private:
  Step Failed(int code, std::string_view prefix = {});

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const TlsTrust> trust_;
  gnutls_session_t session_ = nullptr;
  std::string peer_;
  std::string hostName_;  // checked against the certificate during the handshake
  TlsTrust::PeerCheck check_;
  std::string failureText_;
};

}  // namespace common
