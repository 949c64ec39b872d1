#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace common {

// Where one hop of a call goes, taken from the URL's own text: the host and
// port connected to are exactly the ones it names.
struct Target {
  std::string host;          // decoded, without the brackets of an IPv6 literal
  std::uint16_t port = 443;  // 443 when the URL names none
  std::string authority;     // host and port as written, for the Host header
  std::string pathAndQuery;
};

// Checks and splits a URL that starts with "https://" (of any letter case):
// refused for control characters, a user part with a character a URL cannot
// carry, a host with a character outside the allowed set or an escape of an
// ASCII byte, a port that is not all digits or past 65535, or an incomplete
// escape. The error is the reason alone. A URL without a host passes, with
// an empty host.
sys::MaybeError ParseTarget(std::string_view url, Target& out);

// The target a Location header leads to from `current`: an absolute URL, one
// without a scheme ("//host/path"), or a reference resolved against the
// current path. Characters a URL may not hold as they are go percent-encoded,
// and the path's dot segments are removed. The error reads like `failed to follow redirect to
// "<location>": <reason>`.
sys::MaybeError FollowLocation(const Target& current, std::string_view location, Target& out);

bool SameOrigin(const Target& a, const Target& b);

}  // namespace common
