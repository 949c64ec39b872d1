#include "http/session.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/write.hpp>

#include "http/content_type.hpp"
#include "http/http_date.hpp"
#include "http/url_path.hpp"
#include "text/case_fold.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;

namespace {

// What a failure that ends a request or a connection is logged as, followed by
// the client's address and the reason.
constexpr std::string_view kServingFailure = "failure serving ";

// A buffer that grew for one large request is given back before the
// connection sits idle again.
constexpr std::size_t kIdleBufferCapacity = 16 * 1024;

// The refusal of an answer that the bytes waiting for slow clients leave no
// room for.
constexpr std::string_view kAnswersWaiting =
    "503 Service Unavailable: too many answers waiting for their clients";

// What an idle connection reads at first; most requests fit whole.
constexpr std::size_t kFirstReadSize = 512;

// What a closing connection drops of the client's bytes at one read.
constexpr std::size_t kDrainPiece = 16 * 1024;

bool IsQuietFailure(const beast::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::not_connected || ec == asio::error::timed_out ||
         ec == beast::error::timeout || ec == bhttp::error::partial_message ||
         ec == bhttp::error::end_of_stream || ec == bhttp::error::short_read ||
         ec == ssl::error::stream_truncated;
}

Response TextResponse(int status, std::string body) {
  Response response;
  response.status = status;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.body = std::move(body);
  return response;
}

std::string RemoteText(const asio::ip::tcp::socket& socket) {
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "unknown peer";
  auto address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

template <class Stream>
Stream MakeStream(asio::ip::tcp::socket socket, const ServingSettings* settings) {
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    return Stream(std::move(socket));
  } else {
    return Stream(std::move(socket), *settings->tls);
  }
}

template <class Stream>
constexpr bool kTls = !std::is_same_v<Stream, beast::tcp_stream>;

// The start of a request not parsed yet names HEAD: the method is
// case-sensitive, and empty lines before the request line are allowed.
bool BeginsWithHead(asio::const_buffer bytes) {
  std::string_view text(static_cast<const char*>(bytes.data()), bytes.size());
  while (text.starts_with("\r\n")) text.remove_prefix(2);
  return text.starts_with("HEAD ");
}

// A quoted-string of HTTP: backslashes and double quotes escaped.
std::string QuotedString(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void StartSession(asio::ip::tcp::socket socket, ServerContext& context) {
  if (!context.webConfig) {
    std::make_shared<PlainSession>(std::move(socket), context, nullptr)->Run();
    return;
  }
  // A failure is noted by the source, once for each version of the files.
  auto settings = context.webConfig->ForConnection();
  auto* serving = std::get_if<std::shared_ptr<const ServingSettings>>(&settings);
  if (serving == nullptr) {
    beast::error_code ignored;
    socket.close(ignored);
    return;
  }
  if ((*serving)->tls) {
    std::make_shared<TlsSession>(std::move(socket), context, std::move(*serving))->Run();
  } else {
    std::make_shared<PlainSession>(std::move(socket), context, std::move(*serving))->Run();
  }
}

template <class Stream>
Session<Stream>::Session(asio::ip::tcp::socket socket, ServerContext& context,
                         std::shared_ptr<const ServingSettings> settings)
    : stream_(MakeStream<Stream>(std::move(socket), settings.get())),
      context_(context),
      settings_(std::move(settings)) {
  ++context_.connections;
}

template <class Stream>
Session<Stream>::~Session() {
  ReleaseAnswerBytes();
  --context_.connections;
}

template <class Stream>
beast::tcp_stream& Session<Stream>::Tcp() {
  return beast::get_lowest_layer(stream_);
}

template <class Stream>
std::string Session<Stream>::Remote() {
  return RemoteText(Tcp().socket());
}

template <class Stream>
void Session<Stream>::Run() {
  asio::dispatch(stream_.get_executor(),
                 beast::bind_front_handler(&Session::Start, this->shared_from_this()));
}

template <class Stream>
void Session<Stream>::Start() {
  if constexpr (kTls<Stream>) {
    Tcp().expires_after(context_.options.handshakeTimeout);
    stream_.async_handshake(
        ssl::stream_base::server,
        beast::bind_front_handler(&Session::OnHandshake, this->shared_from_this()));
  } else {
    DoRead();
  }
}

template <class Stream>
void Session<Stream>::OnHandshake(beast::error_code ec) {
  if (ec) return Fail(ec, "TLS handshake with");
  ++context_.tlsHandshakes;
  DoRead();
}

template <class Stream>
void Session<Stream>::DoRead() {
  if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(context_.options.headerLimit));
  parser_->body_limit(context_.options.bodyLimit);
  // A pipelined request is already under way; otherwise the connection is
  // idle until the next request's first byte.
  if (buffer_.size() > 0) return ReadRequest();
  Tcp().expires_after(context_.options.idleTimeout);
  stream_.async_read_some(
      buffer_.prepare(kFirstReadSize),
      beast::bind_front_handler(&Session::OnFirstBytes, this->shared_from_this()));
}

template <class Stream>
void Session<Stream>::OnFirstBytes(beast::error_code ec, std::size_t bytes) {
  if (ec == asio::error::eof) return DoClose();
  if (ec) return Fail(ec, "read");
  buffer_.commit(bytes);
  ReadRequest();
}

template <class Stream>
void Session<Stream>::ReadRequest() {
  Tcp().expires_after(context_.options.requestTimeout);
  headerBytes_ = 0;
  ReadHeaderPart();
}

// The parser's own header limit bounds what it holds untaken at one time,
// not the request line and fields together; the header is read part by part
// so that the whole of it is held to the limit, to the byte.
template <class Stream>
void Session<Stream>::ReadHeaderPart() {
  bhttp::async_read_some(
      stream_, buffer_, *parser_,
      beast::bind_front_handler(&Session::OnHeaderPart, this->shared_from_this()));
}

template <class Stream>
void Session<Stream>::OnHeaderPart(beast::error_code ec, std::size_t bytes) {
  headerBytes_ += bytes;
  if (!ec) {
    const bool headerDone = parser_->is_header_done();
    const std::size_t seen = headerBytes_ + (headerDone ? 0 : buffer_.size());
    if (seen > context_.options.headerLimit) return SendProtocolError(431);
    if (!headerDone) return ReadHeaderPart();
    if (!parser_->is_done()) {
      return bhttp::async_read(
          stream_, buffer_, *parser_,
          beast::bind_front_handler(&Session::OnRead, this->shared_from_this()));
    }
  }
  OnRead(ec, 0);
}

template <class Stream>
void Session<Stream>::OnRead(beast::error_code ec, std::size_t) {
  if (ec == bhttp::error::end_of_stream) return DoClose();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return SendProtocolError(431);
  }
  if (ec == bhttp::error::body_limit) return SendProtocolError(413);
  if (ec && !IsQuietFailure(ec) &&
      ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) {
    return SendProtocolError(400);
  }
  if (ec) return Fail(ec, "read");

  auto& message = parser_->get();
  version_ = message.version();
  keepAlive_ = message.keep_alive();
  head_ = message.method() == bhttp::verb::head;

  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto target = SplitRequestTarget(request.target);
  if (!target) return SendProtocolError(400);
  auto path = PercentDecodePath(target->path);
  if (!path) return SendProtocolError(400);
  request.path = std::move(*path);
  request.rawQuery = std::string(target->query);
  for (const auto& field : message) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  parser_.reset();
  Handle(std::move(request));
}

// With users configured, every request needs their credentials, whatever
// its path. A password remembered from an earlier check passes at once;
// any other needs bcrypt, which runs on the credential threads.
template <class Stream>
void Session<Stream>::Handle(Request request) {
  if (settings_ && !settings_->auth->Open()) {
    const auto authorization = request.headers.Get("Authorization").value_or("");
    const auto quick = settings_->auth->AllowsWithoutHashing(authorization);
    if (!quick) return CheckCredentials(std::move(request));
    if (!*quick) return SendUnauthorized();
  }
  Serve(std::move(request));
}

template <class Stream>
void Session<Stream>::CheckCredentials(Request request) {
  struct Check {
    Request request;
    bool allowed = false;
  };
  auto check = std::make_shared<Check>(Check{std::move(request)});
  auto submitted = context_.credentialChecks->Submit(
      [self = this->shared_from_this(), check, auth = settings_->auth] {
        check->allowed = auth->Allows(check->request.headers.Get("Authorization").value_or(""));
        auto executor = self->stream_.get_executor();
        asio::post(executor, [self = std::move(self), check = std::move(check)] {
          if (!check->allowed) return self->SendUnauthorized();
          self->Serve(std::move(check->request));
        });
      });
  switch (submitted) {
    case sys::ThreadPool::Admission::kAccepted:
      return;
    case sys::ThreadPool::Admission::kBusy:
      return Send(TextResponse(503, "503 Service Unavailable: too many credential checks at once"));
    case sys::ThreadPool::Admission::kStopped:
      context_.Note("http: no credentials check thread for " + Remote());
      keepAlive_ = false;
      return Send(TextResponse(503, "503 Service Unavailable"));
  }
}

// Called once, or dropped uncalled (a 500). Frees the request's place before
// the answer is sent, so whatever the answer starts already finds room for
// the next one.
template <class Stream>
class Session<Stream>::PendingAnswer final : public AnswerSink {
 public:
  explicit PendingAnswer(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~PendingAnswer() {
    try {
      Answer(std::nullopt, "the handler dropped the request unanswered");
    } catch (...) {
      // Nothing left to answer with; the connection ends with the session.
    }
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  // The session passes on to the answer's own handler: a Respond that the
  // handler's thread drops only later, perhaps after the server is gone,
  // must not be what keeps the session alive.
  void Answer(std::optional<Response> response, std::string why) override {
    if (answered_.exchange(true)) return;
    auto session = std::move(session_);
    --session->context_.asyncInFlight;
    auto executor = session->stream_.get_executor();
    asio::post(executor,
               [session = std::move(session), response = std::move(response),
                why = std::move(why)]() mutable { session->Deliver(std::move(response), why); });
  }

 private:
  std::shared_ptr<Session> session_;
  std::atomic<bool> answered_ = false;
};

template <class Stream>
void Session<Stream>::Serve(Request request) {
  if (request.method == "OPTIONS" && request.target == "*") return Send(Response{});

  auto route = context_.mux.Find(request);
  if (route.handler != nullptr) {
    std::optional<Response> response;
    std::string why;
    try {
      response = (*route.handler)(request);
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown exception";
    }
    return Deliver(std::move(response), why);
  }
  if (route.asyncHandler == nullptr) return Send(std::move(route.redirect));

  // Its answer could not go out anyway; the work is not even started.
  const std::size_t waiting = context_.waitingAnswerBytes.load();
  if (waiting != 0 && waiting >= context_.options.maxWaitingAnswerBytes) {
    return Send(TextResponse(503, std::string(kAnswersWaiting)));
  }
  // Refused at once and never queued: a waiting request would only hold its
  // connection and memory while the ones ahead of it run.
  const std::size_t bound = context_.options.maxAsyncRequests;
  if (++context_.asyncInFlight > bound && bound != 0) {
    --context_.asyncInFlight;
    return Send(TextResponse(503, "503 Service Unavailable: too many requests at once"));
  }
  // The session reads nothing more until the answer is back, which keeps
  // pipelined answers in order.
  auto pending = std::make_shared<PendingAnswer>(this->shared_from_this());
  try {
    (*route.asyncHandler)(request, Respond(pending));
  } catch (const std::exception& e) {
    pending->Answer(std::nullopt, e.what());
  } catch (...) {
    pending->Answer(std::nullopt, "unknown exception");
  }
}

template <class Stream>
void Session<Stream>::Deliver(std::optional<Response> response, const std::string& why) {
  if (!response) {
    // The handler failed: that request gets a 500, the connection goes on.
    context_.Failure(std::string(kServingFailure) + Remote() + ": " + why);
    response = TextResponse(500, "500 Internal Server Error");
  }
  try {
    Send(std::move(*response));
  } catch (const std::exception& e) {
    Abandon(e.what());
  }
}

template <class Stream>
void Session<Stream>::Send(Response response) {
  if (response.status < 100 || response.status > 999) {
    return Abandon("invalid status code " + std::to_string(response.status));
  }
  // The refusal is small and not counted, so that it always goes out.
  if (!head_ && !HoldAnswerBytes(response.body.size())) {
    response = TextResponse(503, std::string(kAnswersWaiting));
  }
  response_ = {};
  response_.version(version_);
  response_.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers.All()) {
    if (text::EqualFold(name, "Content-Length")) continue;
    response_.insert(name, value);
  }
  // The configured headers win over a handler's own of the same name.
  if (settings_) {
    for (const auto& [name, value] : settings_->Headers()) response_.set(name, value);
  }
  if (!response.headers.Has("Date")) {
    response_.set(bhttp::field::date, HttpDate(std::chrono::system_clock::now()));
  }
  if (!response.headers.Has("Content-Type") && !response.body.empty()) {
    response_.set(bhttp::field::content_type, DetectContentType(response.body));
  }
  // HEAD gets the length the body would have had.
  response_.content_length(response.body.size());
  response_.keep_alive(keepAlive_);
  if (!head_) response_.body() = std::move(response.body);

  Tcp().expires_after(context_.options.writeTimeout);
  bhttp::async_write(
      stream_, response_,
      beast::bind_front_handler(&Session::OnWrite, this->shared_from_this(), !keepAlive_));
}

template <class Stream>
void Session<Stream>::SendProtocolError(int status) {
  // Whatever else the client sent cannot be trusted to frame a next request.
  keepAlive_ = false;
  // An answer to HEAD has no body, a refusal included. The method is known
  // once the header was parsed; before that, from what the request began with.
  head_ = parser_ && parser_->is_header_done() ? parser_->get().method() == bhttp::verb::head
                                               : BeginsWithHead(buffer_.data());
  parser_.reset();
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  Send(TextResponse(status, std::to_string(status) + " " + std::string(reason)));
}

template <class Stream>
void Session<Stream>::SendUnauthorized() {
  auto response = TextResponse(401, "401 Unauthorized");
  response.headers.Set("WWW-Authenticate", "Basic realm=" + QuotedString(context_.options.realm));
  Send(std::move(response));
}

template <class Stream>
bool Session<Stream>::HoldAnswerBytes(std::size_t bytes) {
  auto& waiting = context_.waitingAnswerBytes;
  const std::size_t bound = context_.options.maxWaitingAnswerBytes;
  std::size_t now = waiting.load();
  do {
    if (now != 0 && (now >= bound || bytes > bound - now)) return false;
  } while (!waiting.compare_exchange_weak(now, now + bytes));
  heldAnswerBytes_ = bytes;
  return true;
}

template <class Stream>
void Session<Stream>::ReleaseAnswerBytes() {
  context_.waitingAnswerBytes -= heldAnswerBytes_;
  heldAnswerBytes_ = 0;
}

template <class Stream>
void Session<Stream>::OnWrite(bool close, beast::error_code ec, std::size_t) {
  ReleaseAnswerBytes();
  if (ec) return Fail(ec, "write");
  response_ = {};
  if (close) return DoClose();
  DoRead();
}

template <class Stream>
void Session<Stream>::DoClose() {
  if constexpr (kTls<Stream>) {
    // The client learns that nothing was cut off; one that never answers
    // the goodbye is closed when the time is up.
    Tcp().expires_after(context_.options.handshakeTimeout);
    stream_.async_shutdown(
        [self = this->shared_from_this()](beast::error_code) { self->Linger(); });
  } else {
    Linger();
  }
}

// A socket closed with bytes of the client still unread is reset, and a reset
// can overtake the answer sent just before it: a refused client would see its
// connection broken instead of the refusal. So the sending side is shut
// first, and what the client still sends is read and dropped until it closes
// its side too, or the time or the byte allowance for it is used up.
template <class Stream>
void Session<Stream>::Linger() {
  beast::error_code ec;
  Tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) return Tcp().close();
  buffer_.clear();
  if (buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
  lingerLeft_ = context_.options.lingerBytes;
  Tcp().expires_after(context_.options.lingerTimeout);
  DrainSome();
}

template <class Stream>
void Session<Stream>::DrainSome() {
  Tcp().async_read_some(
      buffer_.prepare(std::min(kDrainPiece, std::max<std::size_t>(lingerLeft_, 1))),
      [self = this->shared_from_this()](beast::error_code ec, std::size_t bytes) {
        if (ec || bytes >= self->lingerLeft_) return self->Tcp().close();
        self->lingerLeft_ -= bytes;
        self->DrainSome();
      });
}

template <class Stream>
void Session<Stream>::Fail(beast::error_code ec, const char* what) {
  // Clients that go away or break off a request are ordinary; only other
  // failures are worth a note.
  if (!IsQuietFailure(ec)) {
    context_.Note(std::string("http: ") + what + " " + Remote() + ": " + ec.message());
  }
  Tcp().close();
}

template <class Stream>
void Session<Stream>::Abandon(const std::string& why) {
  context_.Failure(std::string(kServingFailure) + Remote() + ": " + why);
  Tcp().close();
}

template class Session<beast::tcp_stream>;
template class Session<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace http::detail
