#pragma once

#include <gnutls/gnutls.h>

#include <sys/types.h>
#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "common/tls_trust.hpp"
#include "sys/error.hpp"

namespace common {

// The category of the TLS library's error codes; the message is its own text.
const boost::system::error_category& TlsCategory() noexcept;

// One TLS connection of one call, as an Asio stream: reads and writes, the
// handshake and the shutdown are asynchronous operations that complete on the
// connection's strand, never inside the call that starts them. A peer that
// closes with a closing alert ends the stream with asio::error::eof; one that
// closes without it gives GNUTLS_E_PREMATURE_TERMINATION, so a reply whose end
// is only its connection's end is never taken as whole when it was cut.
// The stream's members keep the names Asio and Beast call them by.
// NOLINTBEGIN(readability-identifier-naming)
class TlsConnection {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using executor_type = Strand;

  TlsConnection(Strand strand, std::shared_ptr<const TlsTrust> trust);
  ~TlsConnection();
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  boost::asio::ip::tcp::socket& Socket() noexcept { return socket_; }
  executor_type get_executor() noexcept { return strand_; }

  // Sets up the TLS session for `host` (a name or an address literal, IPv6
  // without brackets) once the socket is connected: the server name for
  // names, the peer's certificate verified for `host` as a TLS server unless
  // the trust verifies nothing, a session kept for `peer` offered again.
  sys::MaybeError Begin(const std::string& host, const std::string& peer);

  // Runs when a step's caller ran out of memory after the step had ended
  // (while the stream's user took its result); the step's caller is gone.
  std::function<void()> onOutOfMemory;

  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return Run([this] { return static_cast<ssize_t>(gnutls_handshake(session_)); },
               std::forward<Handler>(handler));
  }
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return Run([this] { return static_cast<ssize_t>(gnutls_bye(session_, GNUTLS_SHUT_WR)); },
               std::forward<Handler>(handler));
  }
  // Takes as many records as have arrived and fit, not just one.
  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    const auto buffer = *boost::asio::buffer_sequence_begin(buffers);
    return Run([this, buffer] { return Receive(static_cast<char*>(buffer.data()), buffer.size()); },
               std::forward<Handler>(handler));
  }
  // The pieces go out together, as one record where they fit in one: the
  // header's fields are many small pieces.
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    outgoing_.resize(std::min(boost::asio::buffer_size(buffers), kMaxRecordBytes));
    outgoing_.resize(boost::asio::buffer_copy(boost::asio::buffer(outgoing_), buffers));
    return Run([this] { return gnutls_record_send(session_, outgoing_.data(), outgoing_.size()); },
               std::forward<Handler>(handler));
  }

  // Ends the operation under way and every later one with operation_aborted,
  // also while the peer keeps the socket readable.
  void Cancel() noexcept;
  // Keeps the session the peer handed out, if it did, for later connections.
  void KeepSession();
  // The text of a failed handshake: what the certificate failed of, or the
  // TLS library's reason.
  std::string HandshakeFailureText(const boost::system::error_code& ec) const;

 private:
  // A closing alert: the stream's clean end.
  static constexpr ssize_t kEnded = -1'000'000;
  static constexpr std::size_t kMaxRecordBytes = 16 * 1024;

  // Bytes received into `data`, or the TLS library's error code (kEnded for
  // a closing alert); an error that follows some bytes comes with the next call.
  ssize_t Receive(char* data, std::size_t size) noexcept;

  // What one try of the TLS library's call means.
  enum class Next { kDone, kWaitRead, kWaitWrite, kRetry };
  Next Classify(ssize_t rc, boost::system::error_code& failure) const noexcept;

  // Runs `attempt` (the TLS library's call, giving its result or error code)
  // until it is done or fails, waiting for the socket as it asks.
  template <class Attempt, class Handler>
  auto Run(Attempt attempt, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        [this, attempt, waited = false, posted = false, result = std::size_t{0},
         failure = boost::system::error_code{}](auto& self,
                                                boost::system::error_code ec = {}) mutable {
          if (posted) return Complete(self, failure, result);
          if (cancelled_) ec = boost::asio::error::operation_aborted;
          if (ec) return Complete(self, ec, 0);
          for (;;) {
            const ssize_t rc = attempt();
            const Next next = Classify(rc, failure);
            if (next == Next::kRetry) continue;
            if (next != Next::kDone) {
              waited = true;
              return socket_.async_wait(next == Next::kWaitWrite
                                            ? boost::asio::socket_base::wait_write
                                            : boost::asio::socket_base::wait_read,
                                        std::move(self));
            }
            result = failure || rc < 0 ? 0 : static_cast<std::size_t>(rc);
            if (waited) return Complete(self, failure, result);
            // Done at once: completes from the strand, not inside the caller.
            posted = true;
            return boost::asio::post(strand_, std::move(self));
          }
        },
        handler, socket_);
  }

  template <class Self>
  void Complete(Self& self, boost::system::error_code ec, std::size_t bytes) {
    // The stream's user (the HTTP reader's parser) may run out of memory
    // taking the result; its own handler is gone by then, so it is told here.
    try {
      self.complete(ec, bytes);
    } catch (const std::bad_alloc&) {
      if (onOutOfMemory) onOutOfMemory();
    }
  }

  Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<const TlsTrust> trust_;
  gnutls_session_t session_ = nullptr;
  std::string peer_;
  std::string hostName_;  // checked against the certificate during the handshake
  TlsTrust::PeerCheck check_;
  bool cancelled_ = false;
  std::string outgoing_;  // what the write under way sends
  ssize_t held_ = 0;      // an error kept for the next read
};
// NOLINTEND(readability-identifier-naming)

}  // namespace common
