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

// Checks a URL that starts with "https://" before any call: control
// characters, the user part, the host's characters and escapes, a port of
// digits within 65535, complete escapes. The error is the reason alone.
sys::MaybeError CheckURL(std::string_view url);

// Splits an absolute "https" URL that CheckURL has passed. Fails for another
// scheme ("unsupported protocol scheme ...") or a missing host.
sys::MaybeError ParseTarget(std::string_view url, Target& out);

// The target a Location header leads to from `current`: an absolute URL, one
// without a scheme ("//host/path"), or a reference resolved against the
// current path. Characters a URL may not hold as they are go percent-encoded,
// and the path's dot segments are removed. The error reads like `failed to follow redirect to
// "<location>": <reason>`.
sys::MaybeError FollowLocation(const Target& current, std::string_view location, Target& out);

bool SameOrigin(const Target& a, const Target& b);

}  // namespace common
