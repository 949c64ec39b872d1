/*
 * Turns URL text into the Target a hop connects to. ParseTarget splits an absolute https URL and
 * relies on CheckURL having run before. FollowLocation makes a Location value absolute, runs
 * CheckURL on it and ends in ParseTarget, so a redirect is split by the same rules as any other
 * URL.
 */
#include "common/target.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/request.hpp"
#include "text/case_fold.hpp"
#include "text/hex_digit.hpp"
#include "text/quote.hpp"

namespace common {
namespace {

// CheckURL has made sure every escape is complete and stands for no control
// character.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      // "%25" gives 2 * 16 + 5 = 37, a percent sign, so "fe80::1%25eth0" becomes "fe80::1%eth0".
      out += static_cast<char>(text::HexDigitValue(s[i + 1]) * 16 + text::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// "scheme:" at the start, as a URL reference has it.
std::size_t SchemeLength(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // A leading colon returns 0, the same as no scheme; "a/b:c" also gives 0, because "/" ends the
    // search first.
    if (c == ':') return i;
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

sys::MaybeError ParseTarget(std::string_view url, Target& out) {
  const std::size_t schemeLength = SchemeLength(url);
  const std::string_view scheme = url.substr(0, schemeLength);
  if (schemeLength == 0 || !text::EqualFold(scheme, "https") ||
      url.substr(schemeLength, 3) != "://") {
    return sys::Error{"unsupported protocol scheme " + text::Quote(scheme)};
  }
  std::string_view rest = url.substr(schemeLength + 3);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view pathAndQuery = end == std::string_view::npos ? "" : rest.substr(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.rfind(']');
    // For "[::1]:8443" the bracket closes at 4: the host is the 3 characters from 1, "::1", and
    // the port starts at 6, past "]:". CheckURL has refused a literal without "]".
    host = authority.substr(1, close - 1);
    if (authority.size() > close + 1) port = authority.substr(close + 2);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return sys::Error{"no host in request URL"};
  out.host = Unescape(host);
  // A bare trailing colon, as in "h:", also means 443.
  out.port = port.empty() ? "443" : std::string(port);
  out.authority = std::string(authority);
  // A request line needs a path: an empty one becomes "/" and "?x=1" becomes "/?x=1".
  if (pathAndQuery.empty() || pathAndQuery.front() == '?') {
    out.pathAndQuery = "/" + std::string(pathAndQuery);
  } else {
    out.pathAndQuery = std::string(pathAndQuery);
  }
  return std::nullopt;
}

sys::MaybeError FollowLocation(const Target& current, std::string_view location, Target& out) {
  auto failed = [location](std::string_view reason) {
    return sys::Error{"failed to follow redirect to " + text::Quote(location) + ": " +
                      std::string(reason)};
  };
  std::string next;
  if (SchemeLength(location) > 0) {
    next = std::string(location);
  } else if (location.starts_with("//")) {
    next = "https:" + std::string(location);
  } else {
    // Only the path is resolved by the URL library, against a stand-in
    // authority that no parser can take for something else: the host and
    // port stay the ones the current URL names.
    constexpr std::string_view kStandIn = "https://redirect.invalid";
    // With the current path "/a/b?x=1", the location "c?y=2" resolves to "/a/c?y=2". A fragment in
    // the location is dropped, as only path and query are copied.
    const std::string baseText = std::string(kStandIn) + current.pathAndQuery;
    auto base = boost::urls::parse_uri(baseText);  // a view of baseText
    auto reference = boost::urls::parse_uri_reference(location);
    if (!base || !reference) return failed("invalid URL");
    boost::urls::url resolved;
    if (auto result = boost::urls::resolve(*base, *reference, resolved); !result) {
      return failed("invalid URL");
    }
    std::string pathAndQuery = std::string(resolved.encoded_path());
    if (resolved.has_query()) pathAndQuery += "?" + std::string(resolved.encoded_query());
    next = "https://" + current.authority + pathAndQuery;
  }
  const std::size_t schemeLength = SchemeLength(next);
  // Checked on the finished text, so a redirect to plain http is refused whichever branch built
  // it. Scheme and "://" together are the eight characters CheckURL cuts off unseen.
  if (!text::EqualFold(std::string_view(next).substr(0, schemeLength), "https")) {
    return sys::Error{"unsupported protocol scheme " +
                      text::Quote(std::string_view(next).substr(0, schemeLength))};
  }
  // An https URL without an authority ("https:x") names no host at all.
  if (std::string_view(next).substr(schemeLength, 3) != "://") return failed("no host in URL");
  if (sys::MaybeError error = CheckURL(next)) return failed(error->text);
  // `out` is written only on success, and `current` is no longer needed by then, so both may be
  // the same object.
  return ParseTarget(next, out);
}

bool SameOrigin(const Target& a, const Target& b) {
  // The scheme needs no comparison, as ParseTarget accepts only https. "h" and "H:443" match
  // because the default port has been filled in.
  return text::EqualFold(a.host, b.host) && a.port == b.port;
}

}  // namespace common
