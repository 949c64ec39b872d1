#include "common/exchange.hpp"

#include <zlib.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "text/case_fold.hpp"

namespace common {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;
using boost::system::error_code;

constexpr int kMaxRedirects = 10;
// Interim (1xx) replies taken before the final one.
constexpr int kMaxInterimReplies = 8;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// Bytes handed on at once while a body is read: a few TLS records. Kept on
// the call thread's stack, which the next call on that thread reuses, rather
// than fresh heap memory for every call.
constexpr std::size_t kPieceBytes = 64 * 1024;

ExchangeOutcome SendFailure(std::string text) {
  return {ExchangeOutcome::Step::Send, std::move(text), 0};
}
ExchangeOutcome ReadFailure(std::string text) {
  return {ExchangeOutcome::Step::Read, std::move(text), 0};
}

// Where one hop of a call goes.
struct Target {
  std::string scheme;
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
  std::string hostHeader;
  std::string pathAndQuery;
};

sys::MaybeError ToTarget(const urls::url_view& url, Target& out) {
  out.scheme = std::string(url.scheme());
  if (!text::EqualFold(out.scheme, "https")) {
    return sys::Error{"unsupported protocol scheme " + std::string(url.scheme())};
  }
  if (url.encoded_host().empty()) return sys::Error{"no host in request URL"};
  out.host = url.host_address();
  out.port = url.has_port() && !url.port().empty() ? std::string(url.port()) : "443";
  out.hostHeader = std::string(url.encoded_host_and_port());
  out.pathAndQuery = std::string(url.encoded_path());
  if (out.pathAndQuery.empty()) out.pathAndQuery = "/";
  if (url.has_query()) out.pathAndQuery += "?" + std::string(url.encoded_query());
  return std::nullopt;
}

bool SameOrigin(const Target& a, const Target& b) {
  return text::EqualFold(a.scheme, b.scheme) && text::EqualFold(a.host, b.host) && a.port == b.port;
}

// Undoes the body's content coding as it arrives: none, or gzip/deflate
// (several gzip members one after another count as one body).
class BodyDecoder {
 public:
  BodyDecoder() = default;
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;
  ~BodyDecoder() {
    if (active_) inflateEnd(&stream_);
  }

  sys::MaybeError Start(std::string_view coding) {
    if (coding.empty() || text::EqualFold(coding, "identity")) return std::nullopt;
    int windowBits = 0;
    if (text::EqualFold(coding, "gzip") || text::EqualFold(coding, "x-gzip")) {
      windowBits = 15 + 16;
    } else if (text::EqualFold(coding, "deflate")) {
      windowBits = 15 + 32;
    } else {
      return sys::Error{"unsupported content encoding \"" + std::string(coding) + "\""};
    }
    out_ = std::make_unique_for_overwrite<char[]>(kPieceBytes);
    if (inflateInit2(&stream_, windowBits) != Z_OK) return sys::Error{"out of memory"};
    active_ = true;
    return std::nullopt;
  }

  bool Decodes() const { return active_; }

  sys::MaybeError Feed(std::string_view in, ReplyBody& body) {
    if (!active_) return body.Append(in);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    while (stream_.avail_in > 0) {
      if (ended_) {
        // Another gzip member follows.
        if (inflateReset(&stream_) != Z_OK) return sys::Error{"invalid compressed data"};
        ended_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(out_.get());
      stream_.avail_out = static_cast<uInt>(kPieceBytes);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const std::size_t produced = kPieceBytes - stream_.avail_out;
      if (produced > 0) {
        if (sys::MaybeError error = body.Append({out_.get(), produced})) return error;
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_MEM_ERROR) {
        return sys::Error{"out of memory reading the reply body"};
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced > 0)) {
        return sys::Error{std::string("invalid compressed data: ") +
                          (stream_.msg != nullptr ? stream_.msg : "error " + std::to_string(rc))};
      }
      fed_ = true;
    }
    return std::nullopt;
  }

  // The body has ended: a compressed one must have ended with it.
  sys::MaybeError Finish() {
    if (active_ && fed_ && !ended_) return sys::Error{"unexpected EOF"};
    return std::nullopt;
  }

 private:
  z_stream stream_{};
  bool active_ = false;
  bool ended_ = false;
  bool fed_ = false;
  std::unique_ptr<char[]> out_;
};

std::string BodyLimitText(std::size_t limit) {
  return "reply body exceeds " + std::to_string(limit) + " bytes";
}

std::string ReadErrorText(const error_code& ec, const TlsStream& stream, std::size_t wireLimit) {
  if (ec == http::error::partial_message || ec == boost::asio::error::eof) return "unexpected EOF";
  if (ec == http::error::body_limit) return BodyLimitText(wireLimit);
  if (ec == boost::asio::error::timed_out) return "timeout reading the reply body";
  if (ec == boost::asio::error::connection_aborted && !stream.FailureText().empty()) {
    return stream.FailureText();
  }
  return ec.message();
}

std::string HeaderErrorText(const error_code& ec, const TlsStream& stream) {
  if (ec == boost::asio::error::eof || ec == http::error::partial_message) {
    return "connection closed before the reply arrived";
  }
  if (ec == boost::asio::error::timed_out) return "timeout awaiting the reply";
  if (ec == boost::asio::error::connection_aborted && !stream.FailureText().empty()) {
    return stream.FailureText();
  }
  if (ec == http::error::header_limit) return "reply header too large";
  return "malformed reply: " + ec.message();
}

// Reads the final reply's body into `body`.
ExchangeOutcome ReadBody(TlsStream& stream, boost::beast::flat_buffer& buffer,
                         http::response_parser<http::buffer_body>& parser, std::size_t wireLimit,
                         ReplyBody& body) {
  const long status = parser.get().result_int();
  BodyDecoder decoder;
  if (sys::MaybeError error = decoder.Start(parser.get()[http::field::content_encoding])) {
    return ReadFailure(std::move(error->text));
  }
  std::optional<std::uint64_t> hint;
  if (!decoder.Decodes() && parser.content_length()) hint = *parser.content_length();
  body.Begin(hint);
  char piece[kPieceBytes];
  while (!parser.is_done()) {
    parser.get().body().data = piece;
    parser.get().body().size = kPieceBytes;
    error_code ec;
    http::read(stream, buffer, parser, ec);
    if (ec == http::error::need_buffer) ec = {};
    const std::size_t got = kPieceBytes - parser.get().body().size;
    if (got > 0) {
      if (sys::MaybeError error = decoder.Feed({piece, got}, body)) {
        return ReadFailure(std::move(error->text));
      }
    }
    if (ec) return ReadFailure(ReadErrorText(ec, stream, wireLimit));
  }
  if (sys::MaybeError error = decoder.Finish()) return ReadFailure(std::move(error->text));
  stream.KeepSession();
  return {ExchangeOutcome::Step::Done, {}, status};
}

}  // namespace

ExchangeOutcome Exchange(const HTTPClient& client, const Request& request,
                         const ExchangeLimits& limits, ReplyBody& body) {
  if (!client)
    return SendFailure(client.setupError ? client.setupError->text : "cannot set up TLS");
  urls::url current;
  {
    auto parsed = urls::parse_uri(request.url);
    if (!parsed) return SendFailure("invalid URL: " + parsed.error().message());
    current = *parsed;
  }
  Target origin;
  if (sys::MaybeError error = ToTarget(current, origin)) return SendFailure(std::move(error->text));

  bool post = true;
  bool authorized = true;  // the Authorization header still goes along
  for (int hop = 0;; ++hop) {
    Target target;
    if (sys::MaybeError error = ToTarget(current, target)) {
      return SendFailure(std::move(error->text));
    }
    if (!SameOrigin(target, origin)) authorized = false;

    TlsStream stream(client.trust, limits.deadline);
    if (sys::MaybeError error = stream.Connect(target.host, target.port)) {
      return SendFailure(std::move(error->text));
    }

    http::request<http::string_body> message{post ? http::verb::post : http::verb::get,
                                             target.pathAndQuery, 11};
    message.set(http::field::host, target.hostHeader);
    message.set(http::field::user_agent, UserAgent());
    message.set(http::field::accept_encoding, "gzip");
    for (const auto& [name, value] : request.header) {
      if (!authorized && text::EqualFold(name, "Authorization")) continue;
      message.insert(name, value);
    }
    if (post) {
      message.body().assign(request.body);
      message.content_length(request.body.size());
    }
    error_code ec;
    http::write(stream, message, ec);
    if (ec) return SendFailure(HeaderErrorText(ec, stream));

    boost::beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> parser;
    for (int interim = 0;; ++interim) {
      parser.emplace();
      parser->header_limit(kMaxHeaderBytes);
      parser->body_limit(limits.maxWireBodyBytes);
      http::read_header(stream, buffer, *parser, ec);
      if (ec == http::error::body_limit) return ReadFailure(BodyLimitText(limits.maxWireBodyBytes));
      if (ec) return SendFailure(HeaderErrorText(ec, stream));
      if (parser->get().result_int() >= 200) break;
      if (interim == kMaxInterimReplies) return SendFailure("too many interim replies");
    }

    const unsigned status = parser->get().result_int();
    const auto location = parser->get()[http::field::location];
    const bool redirect = (status >= 301 && status <= 303) || status == 307 || status == 308;
    if (!redirect || location.empty()) {
      return ReadBody(stream, buffer, *parser, limits.maxWireBodyBytes, body);
    }
    if (hop == kMaxRedirects) return SendFailure("stopped after 10 redirects");
    auto reference = urls::parse_uri_reference(std::string_view(location.data(), location.size()));
    if (!reference)
      return SendFailure("failed to parse Location header \"" + std::string(location) + "\"");
    urls::url next;
    if (auto resolved = urls::resolve(current, *reference, next); !resolved) {
      return SendFailure("failed to follow redirect to \"" + std::string(location) + "\"");
    }
    current = std::move(next);
    if (status != 307 && status != 308) post = false;
  }
}

}  // namespace common
