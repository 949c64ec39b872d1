#include "common/request.hpp"

#include <algorithm>
#include <string>

#include "text/case_fold.hpp"
#include "text/quote.hpp"

namespace common {
namespace {

constexpr std::string_view kControlInHeaderValue =
    "control character in the value of header field ";

// Takes unsigned char because a byte such as 0xC3 in a signed char is negative, would pass the "<
// 0x20" test and get non-ASCII text refused.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

void Request::SetHeader(std::string_view name, std::string value) {
  // Overwriting in place keeps the field's first position and spelling, and a name occurs once as
  // long as fields are added only here.
  for (auto& field : header) {
    if (text::EqualFold(field.first, name)) {
      field.second = std::move(value);
      return;
    }
  }
  header.emplace_back(std::string(name), std::move(value));
}

void AttachBearerHeader(Request* request, std::string_view bearerToken) {
  // With an empty token, an Authorization field set earlier stays as it is.
  if (request == nullptr || bearerToken.empty()) return;
  request->SetHeader("Authorization", "Bearer " + std::string(bearerToken));
}

std::string SendErrorPrefix(const Request& request) {
  std::string op = request.method;
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] + 32);
  }
  return op + " " + text::Quote(request.url) + ": ";
}

sys::MaybeError CheckHeaderValues(const Request& request) {
  for (const auto& [name, value] : request.header) {
    bool refused = std::any_of(value.begin(), value.end(), [](char c) {
      return c != '\t' && IsControl(static_cast<unsigned char>(c));
    });
    if (refused) {
      // Names the field but not its value, which keeps a bearer token in that value out of the
      // error text.
      return sys::Error{SendErrorPrefix(request) + std::string(kControlInHeaderValue) +
                        text::Quote(name)};
    }
  }
  return std::nullopt;
}

}  // namespace common
