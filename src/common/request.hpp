#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/target.hpp"
#include "sys/error.hpp"

namespace common {

// One management API request as built before it is sent: method, URL, the exact
// body bytes and the header fields set on it, in the order they were set.
struct Request {
  std::string method;
  std::string url;
  Target target;          // where the URL leads
  std::string_view body;  // borrowed; outlives the call
  std::vector<std::pair<std::string, std::string>> header;

  // Sets a header field, replacing any earlier value of the same name (names
  // compare without regard to letter case).
  void SetHeader(std::string_view name, std::string value);
};

// Sets "Authorization: Bearer <token>" when the token is not empty; does
// nothing for a null request or an empty token.
void AttachBearerHeader(Request* request, std::string_view bearerToken);

// Refuses a request with a header field value holding a control character
// other than tab, which would let a setting inject header lines. The error
// reads like `Post "<url>": control character in the value of header field
// "Authorization"`.
sys::MaybeError CheckHeaderValues(const Request& request);

// What every send failure's text starts with: the method as a word ("Post"),
// the quoted URL and ": ", e.g. `Post "https://h:1/cluster/monitor": `.
std::string SendErrorPrefix(const Request& request);

}  // namespace common
