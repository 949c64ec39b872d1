#pragma once

#include <string>
#include <string_view>

#include "api/define.hpp"
#include "sys/error.hpp"

namespace common {

// Builds the POST request for "https://" + apiAddress + path with the given
// body bytes and no header fields. Fails when the text does not make a valid
// URL; the error reads like `parse "<url>": invalid port ":abc" after host`.
sys::MaybeError NewRequest(std::string_view apiAddress, std::string_view path,
                           std::string_view body, Request& out);

// The header field whose value the client refuses to send: a value holding a
// control character other than tab would let a setting inject header lines.
// The error reads like `Post "<url>": net/http: invalid header field value for
// "Authorization"`.
sys::MaybeError CheckHeaderValues(const Request& request);

// What every send failure's text starts with: the method as a word ("Post"),
// the quoted URL and ": ", e.g. `Post "https://h:1/cluster/monitor": `.
std::string SendErrorPrefix(const Request& request);

// Header names compare without regard to ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace common
