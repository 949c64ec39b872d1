/*
 * Judges a decoded reply by its msg first and its HTTP status second, and words the refusal that
 * names both.
 */
#include "collector/reply_context.hpp"

#include <boost/beast/http/status.hpp>

#include "collector/reply_handling.hpp"
#include "text/quote.hpp"

namespace collector {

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

sys::MaybeError JudgeReply(std::string_view msg, ReplyContext& context) {
  if (IsSuccessText(msg)) {
    context.succeeded = true;
    return std::nullopt;
  }
  // A 500 with the success text has already passed above; a 200 with another msg ends here,
  // `succeeded` still unset.
  if (context.httpStatus >= 200 && context.httpStatus <= 299) return std::nullopt;
  std::string text(context.path);
  text += ": ";
  text += DescribeHttpStatus(context.httpStatus);
  text += ", msg ";
  text::AppendQuoted(text, msg);
  return sys::Error{std::move(text)};
}

}  // namespace collector
