#include "common/exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "common/client.hpp"
#include "common/target.hpp"
#include "common/tls_connection.hpp"
#include "sys/system_error.hpp"
#include "text/case_fold.hpp"

namespace common {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using Progress = TlsConnection::Progress;

constexpr int kMaxRedirects = 10;
// Interim (1xx) replies taken before the final one.
constexpr int kMaxInterimReplies = 8;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// Everything the reply's framing may hold at once: a header, or a chunk's
// size line with its extensions, or the trailer, and one piece read behind it.
constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes + kBodyPieceBytes;

std::string AddressText(const asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(CallEngine& engine, std::shared_ptr<const TlsTrust> trust, Request request,
           const ExchangeLimits& limits, std::shared_ptr<ReplyBody> body,
           std::function<void(ExchangeOutcome)> done)
      : engine_(engine),
        strand_(asio::make_strand(engine.Io())),
        trust_(std::move(trust)),
        request_(std::move(request)),
        limits_(limits),
        body_(std::move(body)),
        done_(std::move(done)),
        timer_(strand_),
        buffer_(kMaxBufferedBytes) {}

  void Start() {
    asio::post(strand_, [self = shared_from_this()] { self->Begin(); });
  }

 private:
  enum class Phase { kLookup, kConnect, kHandshake, kWrite, kHeader, kBody };

  void Begin() {
    if (!trust_) return SendFailure("cannot set up TLS");
    if (sys::MaybeError error = ParseTarget(request_.url, origin_)) {
      return SendFailure(std::move(error->text));
    }
    target_ = origin_;
    timer_.expires_at(limits_.deadline);
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->OnTimer(ec); });
    BeginHop();
  }

  bool Expired() const { return timedOut_ || std::chrono::steady_clock::now() >= limits_.deadline; }

  void OnTimer(error_code ec) {
    if (ended_ || ec == asio::error::operation_aborted) return;
    timedOut_ = true;
    // A lookup cannot be cancelled; the call ends without its answer. Every
    // other wait ends at once and reports the time limit.
    if (phase_ == Phase::kLookup) return TimedOut();
    if (connection_) connection_->Cancel();
  }

  void TimedOut() {
    switch (phase_) {
      case Phase::kLookup:
        return SendFailure("lookup " + target_.host + ": timed out");
      case Phase::kConnect:
        return SendFailure("dial tcp " + dialing_ + ": i/o timeout");
      case Phase::kHandshake:
        return SendFailure("tls: handshake timeout");
      case Phase::kWrite:
      case Phase::kHeader:
        return SendFailure("timeout awaiting the reply");
      case Phase::kBody:
        return ReadFailure("timeout reading the reply body");
    }
  }

  void BeginHop() {
    phase_ = Phase::kLookup;
    std::uint16_t port = 0;
    const auto [end, parsed] =
        std::from_chars(target_.port.data(), target_.port.data() + target_.port.size(), port);
    if (parsed != std::errc() || end != target_.port.data() + target_.port.size()) {
      return SendFailure("invalid port " + target_.port);
    }
    port_ = port;
    error_code literal;
    const asio::ip::address address = asio::ip::make_address(target_.host, literal);
    if (!literal) return OnAddresses(std::nullopt, {address});
    engine_.Lookups().Find(target_.host,
                           [self = shared_from_this(), hop = hop_](
                               const sys::MaybeError& error, const Resolver::Addresses& addresses) {
                             asio::post(self->strand_, [self, hop, error, addresses] {
                               if (self->ended_ || self->hop_ != hop) return;
                               self->OnAddresses(error, addresses);
                             });
                           });
  }

  void OnAddresses(const sys::MaybeError& error, const Resolver::Addresses& addresses) {
    if (error) return SendFailure(error->text);
    endpoints_.clear();
    for (const auto& address : addresses) endpoints_.emplace_back(address, port_);
    nextEndpoint_ = 0;
    dialFailure_.clear();
    phase_ = Phase::kConnect;
    ConnectNext();
  }

  void ConnectNext() {
    if (Expired()) return TimedOut();
    if (nextEndpoint_ == endpoints_.size()) return SendFailure(dialFailure_);
    const asio::ip::tcp::endpoint endpoint = endpoints_[nextEndpoint_++];
    dialing_ = AddressText(endpoint);
    connection_ = std::make_unique<TlsConnection>(strand_, trust_);
    error_code ec;
    connection_->Socket().open(endpoint.protocol(), ec);
    if (ec) {
      dialFailure_ = sys::SystemErrorText("dial tcp", dialing_, ec.value());
      return ConnectNext();
    }
    connection_->Socket().async_connect(
        endpoint, [self = shared_from_this()](error_code ec) { self->OnConnected(ec); });
  }

  void OnConnected(error_code ec) {
    if (ended_) return;
    if (Expired()) return TimedOut();
    if (ec) {
      dialFailure_ = sys::SystemErrorText("dial tcp", dialing_, ec.value());
      return ConnectNext();
    }
    const int on = 1;
    ::setsockopt(connection_->Socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (sys::MaybeError error =
            connection_->Begin(target_.host, target_.host + ":" + target_.port)) {
      return SendFailure(std::move(error->text));
    }
    phase_ = Phase::kHandshake;
    ContinueHandshake();
  }

  // Waits for the socket as `wanted` asks, then goes on with `next`.
  void Await(Progress wanted, void (Exchange::*next)()) {
    connection_->Await(wanted, [self = shared_from_this(), next](error_code ec) {
      if (self->ended_) return;
      if (self->Expired()) return self->TimedOut();
      if (ec) return self->StreamFailure(ec.message());
      ((*self).*next)();
    });
  }

  void ContinueHandshake() {
    if (Expired()) return TimedOut();
    const TlsConnection::Step step = connection_->Handshake();
    if (step.progress == Progress::kDone) return BeginWrite();
    if (step.progress == Progress::kFailed) return SendFailure(connection_->FailureText());
    Await(step.progress, &Exchange::ContinueHandshake);
  }

  void BeginWrite() {
    http::request<http::string_body> message{post_ ? http::verb::post : http::verb::get,
                                             target_.pathAndQuery, 11};
    message.set(http::field::host, target_.authority);
    message.set(http::field::user_agent, UserAgent());
    message.set(http::field::accept_encoding, "gzip");
    for (const auto& [name, value] : request_.header) {
      if (!authorized_ && text::EqualFold(name, "Authorization")) continue;
      message.insert(name, value);
    }
    if (post_) {
      message.body().assign(request_.body);
      message.content_length(request_.body.size());
    }
    std::ostringstream serialized;
    serialized << message;
    outgoing_ = std::move(serialized).str();
    written_ = 0;
    phase_ = Phase::kWrite;
    ContinueWrite();
  }

  void ContinueWrite() {
    while (written_ < outgoing_.size()) {
      if (Expired()) return TimedOut();
      const TlsConnection::Step step =
          connection_->Write(outgoing_.data() + written_, outgoing_.size() - written_);
      if (step.progress == Progress::kFailed) return StreamFailure(connection_->FailureText());
      if (step.progress != Progress::kDone) return Await(step.progress, &Exchange::ContinueWrite);
      written_ += step.bytes;
    }
    outgoing_ = {};
    phase_ = Phase::kHeader;
    interim_ = 0;
    NewParser();
    ContinueRead();
  }

  void NewParser() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(limits_.maxWireBodyBytes);
  }

  // Hands the parser what the buffer holds. False when the exchange ended.
  bool Parse() {
    if (phase_ == Phase::kBody) {
      parser_->get().body().data = piece_.get();
      parser_->get().body().size = kBodyPieceBytes;
    }
    error_code ec;
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (phase_ == Phase::kBody) {
      const std::size_t produced = kBodyPieceBytes - parser_->get().body().size;
      if (produced > 0) {
        if (sys::MaybeError error = decoder_->Feed({piece_.get(), produced}, *body_)) {
          ReadFailure(std::move(error->text));
          return false;
        }
      }
    }
    if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
    if (!ec) return true;
    if (ec == http::error::body_limit) {
      ReadFailure(BodyLimitText(limits_.maxWireBodyBytes));
    } else if (phase_ == Phase::kBody) {
      ReadFailure(ec.message());
    } else if (ec == http::error::header_limit) {
      SendFailure("reply header too large");
    } else {
      SendFailure("malformed reply: " + ec.message());
    }
    return false;
  }

  void ContinueRead() {
    for (;;) {
      if (Expired()) return TimedOut();
      const std::size_t before = buffer_.size();
      if (before > 0 || phase_ == Phase::kBody) {
        if (!Parse()) return;
        if (phase_ == Phase::kHeader && parser_->is_header_done()) {
          if (!OnHeader()) return;
          continue;
        }
        if (phase_ == Phase::kBody && parser_->is_done()) return BodyDone();
        // The parser took something and may take more of what is left.
        if (buffer_.size() > 0 && buffer_.size() < before) continue;
      }
      const std::size_t room = buffer_.max_size() - buffer_.size();
      if (room == 0) {
        if (phase_ == Phase::kBody) return ReadFailure("reply framing line too long");
        return SendFailure("reply header too large");
      }
      const auto space = buffer_.prepare(std::min(room, kBodyPieceBytes));
      const TlsConnection::Step step = connection_->Read(space.data(), space.size());
      switch (step.progress) {
        case Progress::kDone:
          buffer_.commit(step.bytes);
          continue;
        case Progress::kWantRead:
        case Progress::kWantWrite:
          return Await(step.progress, &Exchange::ContinueRead);
        case Progress::kEnd:
          return OnEnd();
        case Progress::kFailed:
          return StreamFailure(connection_->FailureText());
      }
    }
  }

  // The peer closed the connection.
  void OnEnd() {
    error_code ec;
    if (parser_->got_some()) parser_->put_eof(ec);
    if (phase_ == Phase::kBody && !ec && parser_->is_done()) return BodyDone();
    if (phase_ == Phase::kBody) return ReadFailure("unexpected EOF");
    SendFailure("connection closed before the reply arrived");
  }

  // A header is complete. False when the exchange ended or went on elsewhere.
  bool OnHeader() {
    const unsigned status = parser_->get().result_int();
    if (status < 200) {
      if (++interim_ > kMaxInterimReplies) {
        SendFailure("too many interim replies");
        return false;
      }
      NewParser();
      return true;
    }
    const auto location = parser_->get()[http::field::location];
    const bool redirect = (status >= 301 && status <= 303) || status == 307 || status == 308;
    if (redirect && !location.empty()) {
      Redirect(status, std::string_view(location.data(), location.size()));
      return false;
    }
    decoder_.emplace();
    if (sys::MaybeError error = decoder_->Start(parser_->get()[http::field::content_encoding])) {
      ReadFailure(std::move(error->text));
      return false;
    }
    std::optional<std::uint64_t> hint;
    if (!decoder_->Decodes() && parser_->content_length()) hint = *parser_->content_length();
    body_->Begin(hint);
    piece_ = std::make_unique_for_overwrite<char[]>(kBodyPieceBytes);
    parser_->eager(true);
    phase_ = Phase::kBody;
    return true;
  }

  void Redirect(unsigned status, std::string_view location) {
    if (hop_ == kMaxRedirects) return SendFailure("stopped after 10 redirects");
    Target next;
    if (sys::MaybeError error = FollowLocation(target_, location, next)) {
      return SendFailure(std::move(error->text));
    }
    if (!SameOrigin(next, origin_)) authorized_ = false;
    if (status != 307 && status != 308) post_ = false;
    connection_.reset();
    buffer_.clear();
    parser_.reset();
    target_ = std::move(next);
    ++hop_;
    BeginHop();
  }

  void BodyDone() {
    if (sys::MaybeError error = decoder_->Finish()) return ReadFailure(std::move(error->text));
    connection_->KeepSession();
    End({std::nullopt, parser_->get().result_int()});
  }

  // A read or write of the connection failed.
  void StreamFailure(std::string text) {
    if (text.empty()) text = "connection failed";
    if (phase_ == Phase::kBody) return ReadFailure(std::move(text));
    SendFailure(std::move(text));
  }

  void SendFailure(std::string text) { End({sys::Error{std::move(text), sys::Step::kConnect}, 0}); }
  void ReadFailure(std::string text) { End({sys::Error{std::move(text), sys::Step::kBody}, 0}); }

  void End(ExchangeOutcome outcome) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    connection_.reset();  // closed before the caller sees the reply
    parser_.reset();
    decoder_.reset();
    piece_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    auto done = std::move(done_);
    body_.reset();
    done(std::move(outcome));
  }

  CallEngine& engine_;
  TlsConnection::Strand strand_;
  std::shared_ptr<const TlsTrust> trust_;
  Request request_;
  const ExchangeLimits limits_;
  std::shared_ptr<ReplyBody> body_;
  std::function<void(ExchangeOutcome)> done_;
  asio::steady_timer timer_;
  bool timedOut_ = false;
  bool ended_ = false;
  Phase phase_ = Phase::kLookup;

  Target origin_;
  Target target_;
  int hop_ = 0;
  bool post_ = true;
  bool authorized_ = true;  // the Authorization header still goes along

  std::uint16_t port_ = 0;
  std::vector<asio::ip::tcp::endpoint> endpoints_;
  std::size_t nextEndpoint_ = 0;
  std::string dialing_;
  std::string dialFailure_;
  std::unique_ptr<TlsConnection> connection_;

  std::string outgoing_;
  std::size_t written_ = 0;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
  int interim_ = 0;
  std::optional<BodyDecoder> decoder_;
  std::unique_ptr<char[]> piece_;
};

}  // namespace

void StartExchange(CallEngine& engine, std::shared_ptr<const TlsTrust> trust, Request request,
                   const ExchangeLimits& limits, std::shared_ptr<ReplyBody> body,
                   std::function<void(ExchangeOutcome)> done) {
  std::make_shared<Exchange>(engine, std::move(trust), std::move(request), limits, std::move(body),
                             std::move(done))
      ->Start();
}

}  // namespace common
