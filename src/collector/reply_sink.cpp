/*
 * Judges a reply by its msg and HTTP status, reaching the status through the sink the handler was
 * given: a ReplySink there supplies it and takes the success mark.
 */
#include "collector/reply_sink.hpp"

#include <boost/beast/http/status.hpp>

#include "collector/procedure.hpp"
#include "text/quote.hpp"

namespace collector {

std::string DescribeHttpStatus(long status) {
  std::string out = "HTTP " + std::to_string(status);
  namespace http = boost::beast::http;
  if (status >= 0 && status <= 999) {
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known != http::status::unknown) {
      out += ' ';
      out += std::string_view(http::obsolete_reason(known));
    }
  }
  return out;
}

sys::MaybeError JudgeReply(std::string_view path, std::string_view msg, metrics::MetricSink& sink) {
  // The pointer cast gives null for any other sink, so the null test below has to come before
  // HttpStatus() is read.
  auto* reply = dynamic_cast<ReplySink*>(&sink);
  if (IsSuccessText(msg)) {
    if (reply != nullptr) reply->MarkSucceeded();
    return std::nullopt;
  }
  if (reply == nullptr || (reply->HttpStatus() >= 200 && reply->HttpStatus() <= 299)) {
    return std::nullopt;
  }
  std::string text(path);
  text += ": ";
  text += DescribeHttpStatus(reply->HttpStatus());
  text += ", msg ";
  text::AppendQuoted(text, msg);
  return sys::Error{std::move(text)};
}

}  // namespace collector
