#include "collector/reply_context.hpp"

#include <boost/beast/http/status.hpp>

#include "text/quote.hpp"

namespace collector {
namespace {

// "成功": the management API's only way of saying an operation worked. Compared
// byte for byte after unescaping; no trimming, no normalisation.
constexpr std::string_view kSuccessText = "\xE6\x88\x90\xE5\x8A\x9F";

}  // namespace

std::string DescribeHttpStatus(long status) {
  std::string out = "HTTP " + std::to_string(status);
  namespace http = boost::beast::http;
  // Outside 0-999 the cast could wrap or truncate onto a real code, so such a status is shown as
  // its bare number.
  if (status >= 0 && status <= 999) {
    const http::status known = http::int_to_status(static_cast<unsigned>(status));
    if (known != http::status::unknown) {
      out += ' ';
      out += std::string_view(http::obsolete_reason(known));
    }
  }
  return out;
}

ReplyOutcome JudgeReply(std::string_view msg, const ReplyContext& context) {
  if (msg == kSuccessText) return ReplyUse::kUsed;
  if (context.httpStatus >= 200 && context.httpStatus <= 299) return ReplyUse::kPassedOver;
  std::string text(context.path);
  text += ": ";
  text += DescribeHttpStatus(context.httpStatus);
  text += ", msg ";
  text::AppendQuoted(text, msg);
  return sys::Error{std::move(text)};
}

}  // namespace collector
