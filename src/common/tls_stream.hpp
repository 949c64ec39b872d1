#pragma once

#include <gnutls/gnutls.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "common/tls_trust.hpp"
#include "sys/error.hpp"

namespace common {

using Deadline = std::chrono::steady_clock::time_point;

// One TLS connection of one call, driven by the call's own thread. Every
// step (resolving, connecting, the handshake, each read and write) waits at
// most until the call's deadline. Closed when destroyed.
class TlsStream {
 public:
  TlsStream(std::shared_ptr<const TlsTrust> trust, Deadline deadline);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // TCP connection to `host` (a name or an address literal, IPv6 without
  // brackets) and `port`, then the TLS handshake with the peer's certificate
  // verified for `host` unless the trust verifies nothing. The error text
  // names the step that failed.
  sys::MaybeError Connect(const std::string& host, const std::string& port);

  // Keeps the session the peer handed out, if it did, for later connections.
  void KeepSession();

  // What the HTTP reader and writer use. End of stream is
  // boost::asio::error::eof, also when the peer closed without saying so;
  // whether a reply is then complete is for the HTTP reader to judge.
  // Each moves the bytes of the first non-empty buffer, as far as one TLS
  // record goes.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    const boost::asio::mutable_buffer b = FirstNonEmpty<boost::asio::mutable_buffer>(buffers);
    ec = {};
    return b.size() > 0 ? Receive(b.data(), b.size(), ec) : 0;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, boost::system::error_code& ec) {
    const boost::asio::const_buffer b = FirstNonEmpty<boost::asio::const_buffer>(buffers);
    ec = {};
    return b.size() > 0 ? Send(b.data(), b.size(), ec) : 0;
  }
  // The forms without an error code exist only for the stream concepts; the
  // reader and writer are always given one.
  template <class Buffers>
  std::size_t read_some(const Buffers& buffers);
  template <class Buffers>
  std::size_t write_some(const Buffers& buffers);

  // The text of the last read or write failure, for error_code values this
  // stream made up (time limit, TLS errors).
  const std::string& FailureText() const { return failureText_; }

 private:
  template <class Buffer, class Buffers>
  static Buffer FirstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b = *it;
      if (b.size() > 0) return b;
    }
    return Buffer{};
  }

  sys::MaybeError ConnectTcp(const std::string& host, const std::string& port);
  sys::MaybeError Handshake(const std::string& host);
  std::size_t Receive(void* data, std::size_t size, boost::system::error_code& ec);
  std::size_t Send(const void* data, std::size_t size, boost::system::error_code& ec);
  // Waits until the socket is ready for `events` or the deadline has passed.
  bool Await(short events);
  // Repeats a socket read or write (`io`) until it moves bytes, waiting for
  // the socket in between; -1 with the TLS library's errno set on failure.
  template <class Io>
  ssize_t WaitingIo(short events, Io io);
  // Sets `ec` (and the failure text) for a failed TLS read or write.
  void RecordFailure(int code, boost::system::error_code& ec);
  static ssize_t Pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
  static ssize_t Push(gnutls_transport_ptr_t self, const void* data, std::size_t size);

  std::shared_ptr<const TlsTrust> trust_;
  Deadline deadline_;
  int fd_ = -1;
  gnutls_session_t session_ = nullptr;
  std::string peer_;  // "host:port", the key of kept sessions
  bool timedOut_ = false;
  std::string failureText_;
};

}  // namespace common
