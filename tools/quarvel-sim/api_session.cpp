/*
 * Answers HTTP requests over TLS on one connection by replaying what a shared responder plans.
 * Control runs in a loop of callbacks: handshake, read, record the request in the cluster's log,
 * ask for a plan, deliver it, then read again or close. The plan may also delay the reply, cut it
 * off halfway or withhold it. Each callback starts at most one further asynchronous operation, so
 * the session's own members need no lock. The responder, log and label are borrowed from the
 * cluster, which must outlive the session.
 */
#include "api_session.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "http_limits.hpp"

namespace sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

// Nothing outside holds a session: each pending callback owns a shared_ptr to it. A callback that
// returns without starting another operation therefore ends the session and closes the socket,
// which is why a bare return is enough on errors.
class ApiSession : public std::enable_shared_from_this<ApiSession> {
 public:
  // The accept time is taken here, before the handshake, and is copied into the record of each
  // request on this connection, not just the first.
  ApiSession(asio::ip::tcp::socket socket, asio::ssl::context& tls, ClusterState& cluster)
      : stream_(std::move(socket), tls),
        timer_(stream_.get_executor()),
        responder_(cluster.responder),
        log_(cluster.log),
        logLabel_(cluster.logLabel),
        acceptedUs_(MonotonicMicros()) {}

  // Kept apart from the constructor because shared_from_this() needs a shared_ptr that already
  // owns the object. The dispatch moves the first stream operation onto the stream's executor.
  void Run() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      beast::get_lowest_layer(self->stream_).expires_after(kHandshakeTimeout);
      self->stream_.async_handshake(asio::ssl::stream_base::server,
                                    [self](ErrorCode ec) { self->OnHandshake(ec); });
    });
  }

 private:
  void OnHandshake(ErrorCode ec) {
    if (ec) return;  // scanners, plain-HTTP clients, impatient peers
    DoRead();
  }

  void DoRead() {
    // A Beast parser handles a single message, so each request gets a new one, and the limits must
    // be set before reading starts.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    // The buffer is not cleared between requests: bytes of a following request that arrived early
    // stay in it for the next read.
    buffer_.max_size(kMaxHeaderBytes + kMaxBodyBytes);
    // One deadline covers both the wait for the next request and its transfer.
    beast::get_lowest_layer(stream_).expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](ErrorCode ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(ErrorCode ec) {
    // The client has finished sending, with or without a TLS close notification, so there is
    // nothing to answer.
    if (ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) {
      return DoClose();
    }
    if (ec) {
      // With these errors the connection is lost or timed out, so no reply is attempted.
      if (ec == beast::error::timeout || ec == asio::error::operation_aborted ||
          ec == asio::error::connection_reset || ec == asio::error::eof) {
        return;
      }
      // The request cannot be read to its end; answer once and hang up.
      unsigned status = 400;
      std::string msg = fmt::format("bad request: {}", ec.message());
      if (ec == http::error::header_limit) {
        status = 431;
        msg = fmt::format("request header larger than {} bytes", kMaxHeaderBytes);
      } else if (ec == http::error::body_limit) {
        status = 413;
        msg = fmt::format("request body larger than {} bytes", kMaxBodyBytes);
      }
      fmt::print(stderr, "quarvel-sim: {}{} unreadable request: {}\n", logLabel_, status, msg);
      plan_ = ReplyPlan{};
      plan_.status = status;
      plan_.body =
          std::make_shared<const std::string>(ErrorEnvelope(static_cast<int>(status), msg));
      // Parsing stopped inside a message, so the start of a next request cannot be found and the
      // connection must not be reused.
      keepAlive_ = false;
      return Send();
    }
    Handle(parser_->release());
  }

  void Handle(http::request<http::string_body> request) {
    keepAlive_ = request.keep_alive();
    RecordedRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) {
      recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // The full size is kept even when the stored body is cut to kMaxRecordedBodyBytes.
    recorded.bodyBytes = request.body().size();
    recorded.body = request.body().substr(0, kMaxRecordedBodyBytes);
    recorded.acceptedUs = acceptedUs_;
    recorded.receivedUs = MonotonicMicros();
    // Logged before planning, so requests that are then hung or cut off appear in the log too.
    sequence_ = log_.Add(std::move(recorded));

    // A null authorization means the header is absent, as distinct from present but empty. The
    // pointer set below refers to a local variable and is valid only until Handle returns.
    IncomingRequest incoming{request.method_string(), request.target(), nullptr, request.body()};
    std::string_view authorization;
    if (auto it = request.find(http::field::authorization); it != request.end()) {
      authorization = it->value();
      incoming.authorization = &authorization;
    }
    plan_ = responder_.Plan(incoming);
    if (!plan_.refusal.empty()) {
      fmt::print(stderr, "quarvel-sim: {}{} {} {}: {}\n", logLabel_, plan_.status,
                 request.method_string(), request.target(), plan_.refusal);
    }

    // Delivery is decided before the delay is looked at, so a delay has no effect on a hung or
    // half-sent reply.
    switch (plan_.delivery) {
      case Delivery::kHang:
        return Hang();
      case Delivery::kCloseMidBody:
        return SendHalfAndClose();
      case Delivery::kNormal:
        break;
    }
    if (plan_.delay.count() > 0) {
      // Lifts the read deadline for the wait; Send sets a new one. Nothing is read meanwhile, so a
      // client that leaves is noticed only when the reply is written.
      beast::get_lowest_layer(stream_).expires_never();
      timer_.expires_after(plan_.delay);
      timer_.async_wait([self = shared_from_this()](ErrorCode ec) {
        if (!ec) self->Send();
      });
      return;
    }
    Send();
  }

  void PrepareResponse() {
    response_ = {};
    response_.version(11);
    response_.result(plan_.status);
    response_.set(http::field::server, "quarvel-sim");
    response_.set(http::field::content_type, "application/json");
    if (plan_.gzip) response_.set(http::field::content_encoding, "gzip");
    if (!plan_.location.empty()) response_.set(http::field::location, plan_.location);
    const std::string& body = *plan_.body;
    // The response refers to the plan's bytes without copying them, so plan_ must stay unchanged
    // until the write has completed.
    response_.body() = http::span_body<const char>::value_type(body.data(), body.size());
    response_.content_length(body.size());
    response_.keep_alive(keepAlive_);
  }

  void Send() {
    PrepareResponse();
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    http::async_write(stream_, response_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      if (ec) return;
      self->log_.MarkAnswered(self->sequence_, MonotonicMicros());
      if (!self->keepAlive_) return self->DoClose();
      // Releases the body before waiting for the next request. Reading resumes only after the
      // write, so pipelined requests are answered one by one, in order.
      self->plan_ = ReplyPlan{};
      self->DoRead();
    });
  }

  // Announces the whole body, sends half of it and ends the connection, as a
  // peer that dies mid-reply would.
  void SendHalfAndClose() {
    PrepareResponse();
    // Kept as a member because the serializer must outlive the asynchronous header write.
    serializer_.emplace(response_);
    beast::get_lowest_layer(stream_).expires_after(kWriteTimeout);
    http::async_write_header(
        stream_, *serializer_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
          if (ec) return;
          const std::string& body = *self->plan_.body;
          // For a body of 901 bytes the header announces 901 and 450 are sent. This path does not
          // mark the request as answered in the log.
          asio::async_write(self->stream_, asio::buffer(body.data(), body.size() / 2),
                            [self](ErrorCode ec, std::size_t) {
                              if (ec) return;
                              self->DoClose();
                            });
        });
  }

  // Holds the connection without answering; reading on lets the session end
  // when the client gives up.
  void Hang() {
    beast::get_lowest_layer(stream_).expires_never();
    // The bytes read are discarded; each read renews the session's ownership of itself until one
    // fails.
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](ErrorCode ec, std::size_t) {
                              if (!ec) self->Hang();
                            });
  }

  void DoClose() {
    // The TLS shutdown waits for the peer's reply, so the deadline keeps a silent peer from
    // holding the session. The socket is closed whatever the outcome.
    beast::get_lowest_layer(stream_).expires_after(kShutdownTimeout);
    stream_.async_shutdown(
        [self = shared_from_this()](ErrorCode) { beast::get_lowest_layer(self->stream_).close(); });
  }

  // Must be declared before timer_, which is constructed from this stream's executor.
  beast::ssl_stream<beast::tcp_stream> stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Owns the body that response_ points into.
  ReplyPlan plan_;
  http::response<http::span_body<const char>> response_;
  std::optional<http::response_serializer<http::span_body<const char>>> serializer_;
  std::array<char, 4096> scratch_{};
  bool keepAlive_ = false;
  Responder& responder_;
  RequestLog& log_;
  const std::string& logLabel_;
  std::int64_t acceptedUs_;
  std::uint64_t sequence_ = 0;
};

}  // namespace

void StartApiSession(asio::ip::tcp::socket socket, asio::ssl::context& tls, ClusterState& cluster) {
  // The temporary pointer is gone when this returns; from then on the pending callbacks keep the
  // session alive.
  std::make_shared<ApiSession>(std::move(socket), tls, cluster)->Run();
}

}  // namespace sim
