/*
 * Carries one HTTPS call from lookup to last body byte as a chain of asynchronous steps: look up,
 * connect, handshake, write, read the header, read the body. Each completion handler starts the
 * next step, and a redirect goes back to the lookup with a new target. One deadline timer spans
 * all hops; it cancels the pending operation, whose handler then reports the timeout according to
 * the current phase. Every way out, good or bad, leads to End, which runs the caller's callback
 * once. Pending handlers hold the shared pointer that keeps the exchange alive.
 */
#include "common/exchange.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <new>
#include <optional>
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
using std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
// Interim (1xx) replies taken before the final one.
constexpr int kMaxInterimReplies = 8;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// Everything the reply's framing may hold at once: a header, or a chunk's
// size line with its extensions, or the trailer, and one piece read behind it.
constexpr std::size_t kMaxBufferedBytes = kMaxHeaderBytes + kBodyPieceBytes;
// What each address of a name is given at least, of the time left, before
// the next one is tried.
constexpr std::chrono::seconds kLeastConnectShare{2};

std::string AddressText(const asio::ip::tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// The peer's end came before the reply's: the connection closed, with or
// without a closing alert.
bool CutShort(const error_code& ec) {
  return ec == http::error::partial_message || ec == http::error::end_of_stream ||
         ec == asio::error::eof ||
         (ec.category() == TlsCategory() && ec.value() == GNUTLS_E_PREMATURE_TERMINATION);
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
        attemptTimer_(strand_),
        buffer_(kMaxBufferedBytes) {
    // Room for the text of running out of memory, taken while there is some.
    outOfMemoryText_.reserve(64);
  }

  void Start() {
    // Posting means no step, and so no callback, runs inside StartExchange itself.
    asio::post(strand_, [self = shared_from_this()] { self->Guarded([&] { self->Begin(); }); });
  }

 private:
  // The phase picks the timeout text and whether a failure counts as sending or reading. Its
  // values also index kDoing in OutOfMemory, so both lists must keep the same order.
  enum class Phase { kLookup, kConnect, kHandshake, kWrite, kHeader, kBody };

  // Runs one step of the call; one that runs out of memory fails the call at
  // once with a text that says what it was doing.
  template <class Step>
  void Guarded(Step&& step) {
    // Handlers already queued when the call ended still run; they must stop here, because End has
    // dropped the connection and the parser they would use.
    if (ended_) return;
    try {
      step();
    } catch (const std::bad_alloc&) {
      OutOfMemory();
    }
  }

  // A completion handler that runs `step` guarded.
  template <class... Args>
  auto Then(void (Exchange::*step)(Args...)) {
    return [self = shared_from_this(), step](Args... args) {
      self->Guarded([&] { ((*self).*step)(args...); });
    };
  }

  void OutOfMemory() {
    if (ended_) return;
    // One text per Phase, in its order. The longest result, "out of memory reading the reply
    // header", has 38 characters and so fits the 64 reserved; a longer text must still fit.
    static constexpr std::string_view kDoing[] = {
        "looking up the host",      "connecting",
        "in the TLS handshake",     "sending the request",
        "reading the reply header", "reading the reply body"};
    // Both fit the room taken at the start, so nothing is allocated here.
    outOfMemoryText_.assign("out of memory ").append(kDoing[static_cast<int>(phase_)]);
    End({sys::Error{std::move(outOfMemoryText_),
                    phase_ == Phase::kBody ? sys::Step::kBody : sys::Step::kConnect},
         0});
  }

  void Begin() {
    target_ = request_.target;
    // Set once per call and not per hop, so redirects do not extend the time limit.
    timer_.expires_at(limits_.deadline);
    timer_.async_wait(Then(&Exchange::OnTimer));
    BeginHop();
  }

  // The clock is checked as well as the flag, since another handler may run after the deadline but
  // before OnTimer does.
  bool Expired() const { return timedOut_ || steady_clock::now() >= limits_.deadline; }

  void OnTimer(error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    timedOut_ = true;
    // The lookup gives up at the deadline too; the call ends without it. Every
    // other wait ends at once and reports the time limit.
    if (phase_ == Phase::kLookup) return TimedOut();
    // Cancelling makes the pending operation complete with an error; its handler checks Expired
    // first and so reports the timeout, not the cancellation.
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
    error_code literal;
    const asio::ip::address address = asio::ip::make_address(target_.host, literal);
    if (!literal) return OnAddresses(std::nullopt, {address});
    LookUp();
  }

  // The host's addresses, from the engine's shared lookups.
  void LookUp() {
    Resolver::Done done = [self = shared_from_this(), hop = hop_](
                              const sys::MaybeError& error, const Resolver::Addresses& addresses) {
      // The answer may arrive on another thread, so it is copied and moved onto the strand before
      // it touches any state. It counts only for the hop that asked.
      asio::post(self->strand_, [self, hop, error, addresses] {
        if (self->hop_ != hop) return;
        self->Guarded([&] { self->OnAddresses(error, addresses); });
      });
    };
    // When set, this function answers in place of the shared resolver.
    if (engine_.answerLookups) return engine_.answerLookups(target_.host, std::move(done));
    engine_.Lookups().Find(target_.host, {limits_.owner, limits_.deadline}, std::move(done));
  }

  void OnAddresses(const sys::MaybeError& error, const Resolver::Addresses& addresses) {
    if (error) return SendFailure(error->text);
    endpoints_.clear();
    for (const auto& address : addresses) endpoints_.emplace_back(address, target_.port);
    nextEndpoint_ = 0;
    dialFailure_.clear();
    phase_ = Phase::kConnect;
    ConnectNext();
  }

  // Each address left gets its share of the time left, and at least
  // kLeastConnectShare of it, so one that never answers leaves time for the
  // next.
  void ConnectNext() {
    if (Expired()) return TimedOut();
    // With every address tried, the failure of the last one is what the caller sees.
    if (nextEndpoint_ == endpoints_.size()) return SendFailure(dialFailure_);
    const asio::ip::tcp::endpoint endpoint = endpoints_[nextEndpoint_++];
    dialing_ = AddressText(endpoint);
    connection_ = std::make_unique<TlsConnection>(strand_, trust_);
    // The connection belongs to this exchange, so a strong pointer in its callback would form a
    // cycle and keep both alive.
    connection_->onOutOfMemory = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->OutOfMemory();
    };
    error_code ec;
    connection_->Socket().open(endpoint.protocol(), ec);
    if (ec) {
      dialFailure_ = sys::SystemErrorText("dial tcp", dialing_, ec.value());
      return ConnectNext();
    }
    attemptTimedOut_ = false;
    // Gives this attempt its own number, by which a timer handler can tell whether it still
    // concerns the current connection.
    ++attempt_;
    // The last address has all the time left; the call's own limit ends it.
    if (nextEndpoint_ < endpoints_.size()) {
      const auto left = limits_.deadline - steady_clock::now();
      // nextEndpoint_ is already past the current address, hence the + 1. With three addresses and
      // 9 s left, the first gets 3 s; with 3 s left its share of 1 s is raised to 2 s; with 1 s
      // left it gets just that.
      const auto addressesLeft = static_cast<long>(endpoints_.size() - nextEndpoint_ + 1);
      attemptTimer_.expires_after(std::min<steady_clock::duration>(
          left, std::max<steady_clock::duration>(left / addressesLeft, kLeastConnectShare)));
      attemptTimer_.async_wait([self = shared_from_this(), attempt = attempt_](error_code ec) {
        if (ec == asio::error::operation_aborted || self->ended_ || self->attempt_ != attempt) {
          return;
        }
        self->attemptTimedOut_ = true;
        self->connection_->Cancel();
      });
    }
    connection_->Socket().async_connect(endpoint, Then(&Exchange::OnConnected));
  }

  void OnConnected(error_code ec) {
    if (nextEndpoint_ < endpoints_.size()) attemptTimer_.cancel();
    // Cancelling cannot take back a timer handler that is already queued. The new number makes
    // such a handler return instead of cancelling a connection that is up or the next attempt.
    ++attempt_;
    // The time limit comes before ec here and in the later handlers, because a cancelled operation
    // reports only that it was aborted.
    if (Expired()) return TimedOut();
    if (ec) {
      // When the attempt's own timer cancelled the connect, ec does not tell of a timeout, so the
      // flag chooses the text.
      dialFailure_ = attemptTimedOut_ ? "dial tcp " + dialing_ + ": i/o timeout"
                                      : sys::SystemErrorText("dial tcp", dialing_, ec.value());
      return ConnectNext();
    }
    const int on = 1;
    ::setsockopt(connection_->Socket().native_handle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Once an address has accepted the connection, a TLS failure ends the call; the addresses left
    // are not tried.
    if (sys::MaybeError error =
            connection_->Begin(target_.host, target_.host + ":" + std::to_string(target_.port))) {
      return SendFailure(std::move(error->text));
    }
    phase_ = Phase::kHandshake;
    connection_->async_handshake(Then(&Exchange::OnHandshake));
  }

  void OnHandshake(error_code ec, std::size_t /*bytes*/) {
    if (Expired()) return TimedOut();
    if (ec) return SendFailure(connection_->HandshakeFailureText(ec));
    // Built anew for each hop from request_, since a redirect may have changed the method, the
    // target and whether Authorization goes along. The 11 stands for HTTP/1.1.
    message_ = {post_ ? http::verb::post : http::verb::get, target_.pathAndQuery, 11};
    message_.set(http::field::host, target_.authority);
    message_.set(http::field::user_agent, UserAgent());
    message_.set(http::field::accept_encoding, "gzip");
    for (const auto& [name, value] : request_.header) {
      if (!authorized_ && text::EqualFold(name, "Authorization")) continue;
      // insert adds a field even when the name is already there, where set would replace it.
      message_.insert(name, value);
    }
    // A POST with an empty body still sends Content-Length: 0; a GET after a redirect sends
    // neither body nor length.
    if (post_) {
      message_.body().assign(request_.body);
      message_.content_length(request_.body.size());
    }
    phase_ = Phase::kWrite;
    // The write refers to message_ until it completes, which is why the message is a member and
    // not a local.
    http::async_write(*connection_, message_, Then(&Exchange::OnWritten));
  }

  void OnWritten(error_code ec, std::size_t /*bytes*/) {
    if (Expired()) return TimedOut();
    if (ec) return StreamFailure(ec);
    // Frees this hop's copy of the body; a 307 or 308 makes another from request_.
    message_ = {};
    phase_ = Phase::kHeader;
    // Reads take what room the buffer has: a piece's worth, not a sliver.
    buffer_.reserve(kBodyPieceBytes);
    interim_ = 0;
    ReadHeader();
  }

  void ReadHeader() {
    // A parser reads a single message, so each interim reply and each hop needs a fresh one.
    // buffer_ stays, as it may already hold the start of the next reply.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(limits_.maxWireBodyBytes);
    http::async_read_header(*connection_, buffer_, *parser_, Then(&Exchange::OnHeader));
  }

  void OnHeader(error_code ec, std::size_t /*bytes*/) {
    if (Expired()) return TimedOut();
    // A Content-Length over the limit is noticed along with the header, but counts as a failure to
    // read the body, as it does in OnBody.
    if (ec == http::error::body_limit) return ReadFailure(BodyLimitText(limits_.maxWireBodyBytes));
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return SendFailure("reply header too large");
    }
    if (CutShort(ec)) return SendFailure("connection closed before the reply arrived");
    // Comparing categories catches all remaining parser errors, not just bad_version; those with a
    // text of their own must be handled above.
    if (ec.category() == http::make_error_code(http::error::bad_version).category()) {
      return SendFailure("malformed reply: " + ec.message());
    }
    if (ec) return StreamFailure(ec);
    const unsigned status = parser_->get().result_int();
    // A protocol switch is only ever the answer to a request for one.
    if (status == 101) return SendFailure("switching protocols (101) was not asked for");
    if (status < 200) {
      // Eight interim replies are skipped and the ninth ends the call, so a peer cannot keep it
      // busy with them until the deadline.
      if (++interim_ > kMaxInterimReplies) return SendFailure("too many interim replies");
      return ReadHeader();
    }
    const auto location = parser_->get()[http::field::location];
    const bool redirect = (status >= 301 && status <= 303) || status == 307 || status == 308;
    // A redirect status without a Location is handed to the caller as the final reply, body
    // included.
    if (redirect && !location.empty()) {
      return Redirect(status, std::string_view(location.data(), location.size()));
    }
    decoder_.emplace();
    if (sys::MaybeError error = decoder_->Start(parser_->get()[http::field::content_encoding])) {
      return ReadFailure(std::move(error->text));
    }
    std::optional<std::uint64_t> hint;
    // The length counts bytes as they travel, so it says nothing about the size of a body that
    // gets decompressed.
    if (!decoder_->Decodes() && parser_->content_length()) hint = *parser_->content_length();
    phase_ = Phase::kBody;
    body_->Begin(hint);
    // A body of no bytes by its framing (a length of 0, or a status that
    // has none) is complete with its header.
    if (parser_->is_done()) return BodyDone();
    piece_ = std::make_unique_for_overwrite<char[]>(kBodyPieceBytes);
    // Lets one parse go on through all the buffered data it can, such as a chunk's size line and
    // the bytes behind it.
    parser_->eager(true);
    ReadBody();
  }

  void ReadBody() {
    // The parser writes body bytes to data and lowers size to the room left, so both are set again
    // before each read.
    parser_->get().body().data = piece_.get();
    parser_->get().body().size = kBodyPieceBytes;
    http::async_read_some(*connection_, buffer_, *parser_, Then(&Exchange::OnBody));
  }

  void OnBody(error_code ec, std::size_t /*bytes*/) {
    if (Expired()) return TimedOut();
    // Room left over is what was not filled: with 100 bytes of room left, all but 100 bytes of the
    // piece are new. They are fed before ec is looked at, because a read can deliver bytes and an
    // error together.
    const std::size_t produced = kBodyPieceBytes - parser_->get().body().size;
    if (produced > 0) {
      if (sys::MaybeError error = decoder_->Feed({piece_.get(), produced}, *body_)) {
        return ReadFailure(std::move(error->text));
      }
    }
    // This only says that the piece is full; the next ReadBody offers it empty again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec == http::error::body_limit) return ReadFailure(BodyLimitText(limits_.maxWireBodyBytes));
    if (ec == http::error::buffer_overflow) return ReadFailure("reply framing line too long");
    if (CutShort(ec)) return ReadFailure("unexpected EOF");
    if (ec) return StreamFailure(ec);
    if (parser_->is_done()) return BodyDone();
    ReadBody();
  }

  void Redirect(unsigned status, std::string_view location) {
    // hop_ starts at 0 and grows with each redirect followed, so ten are followed and the eleventh
    // fails.
    if (hop_ == kMaxRedirects) return SendFailure("stopped after 10 redirects");
    Target next;
    // A relative location is resolved against the current hop's target. The view points into
    // parser_, so it must be used before the reset below.
    if (sys::MaybeError error = FollowLocation(target_, location, next)) {
      return SendFailure(std::move(error->text));
    }
    // The comparison is with the first target, not the previous hop's. The flag is not set again,
    // so the header stays off even if a later redirect leads back.
    if (!SameOrigin(next, request_.target)) authorized_ = false;
    // This too lasts: after a 302, a later 307 repeats the GET, not the original POST.
    if (status != 307 && status != 308) post_ = false;
    connection_.reset();
    // Bytes left over belong to the old connection and would be taken for the start of the next
    // reply.
    buffer_.clear();
    parser_.reset();
    target_ = std::move(next);
    ++hop_;
    BeginHop();
  }

  void BodyDone() {
    // Framing that is complete does not settle the call: the decoder has the last word. Only then
    // is the session kept, and before End destroys the connection.
    if (sys::MaybeError error = decoder_->Finish()) return ReadFailure(std::move(error->text));
    connection_->KeepSession();
    End({std::nullopt, parser_->get().result_int()});
  }

  // A read or write of the connection failed.
  void StreamFailure(const error_code& ec) {
    std::string text = ec.message();
    if (text.empty()) text = "connection failed";
    if (phase_ == Phase::kBody) return ReadFailure(std::move(text));
    SendFailure(std::move(text));
  }

  void SendFailure(std::string text) { End({sys::Error{std::move(text), sys::Step::kConnect}, 0}); }
  void ReadFailure(std::string text) { End({sys::Error{std::move(text), sys::Step::kBody}, 0}); }

  // The first outcome wins; later calls return at once.
  void End(ExchangeOutcome outcome) {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    attemptTimer_.cancel();
    connection_.reset();  // closed before the caller sees the reply
    parser_.reset();
    decoder_.reset();
    piece_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    // The callback and the body are released from the exchange before the callback runs, so
    // handlers still queued, which keep the exchange alive, do not keep those two alive as well.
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
  std::string outOfMemoryText_;

  // Where the current hop goes; request_.target keeps the original for the origin check.
  Target target_;
  int hop_ = 0;
  bool post_ = true;
  bool authorized_ = true;  // the Authorization header still goes along

  std::vector<asio::ip::tcp::endpoint> endpoints_;
  std::size_t nextEndpoint_ = 0;
  asio::steady_timer attemptTimer_;
  unsigned attempt_ = 0;
  bool attemptTimedOut_ = false;
  std::string dialing_;
  std::string dialFailure_;
  std::unique_ptr<TlsConnection> connection_;

  http::request<http::string_body> message_;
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
  // The pointer made here is gone when the statement ends; from then on the posted handler owns
  // the exchange.
  std::make_shared<Exchange>(engine, std::move(trust), std::move(request), limits, std::move(body),
                             std::move(done))
      ->Start();
}

}  // namespace common
