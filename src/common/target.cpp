#include "common/target.hpp"

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>
#include <charconv>

#include "text/case_fold.hpp"
#include "text/hex_digit.hpp"
#include "text/quote.hpp"

namespace common {
namespace {

constexpr std::string_view kControlInURL = "control character in URL";
constexpr std::string_view kBadUserinfo = "invalid character in the user part before \"@\"";
constexpr std::string_view kNoHost = "no host in request URL";

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may carry unescaped (bytes of 0x80 and above are allowed too).
bool HostCharAllowed(char c) {
  return IsAlnum(c) || std::string_view("!$&'()*+,;=:[]<>\"-_.~").find(c) != std::string_view::npos;
}

// ":" followed only by digits that make a TCP port (at most 65535), or
// nothing at all. A larger number would wrap to another port.
bool ValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  unsigned long value = 0;
  for (char c : colonPort.substr(1)) {
    if (c < '0' || c > '9') return false;
    value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
  }
  return value <= 65535;
}

std::string EscapeError(std::string_view rest) {
  return "invalid URL escape " + text::Quote(rest.substr(0, 3));
}

// Percent escapes must be complete; in a host they may only stand for bytes
// of 0x80 and above, or for "%" itself (IPv6 zones).
sys::MaybeError CheckEscapes(std::string_view s, bool host) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || text::HexDigitValue(s[i + 1]) < 0 ||
          text::HexDigitValue(s[i + 2]) < 0) {
        return sys::Error{EscapeError(s.substr(i))};
      }
      if (host && text::HexDigitValue(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return sys::Error{EscapeError(s.substr(i))};
      }
      i += 2;
    } else if (host && static_cast<unsigned char>(c) < 0x80 && !HostCharAllowed(c)) {
      return sys::Error{"invalid character " + text::Quote(std::string_view(&s[i], 1)) +
                        " in host name"};
    }
  }
  return std::nullopt;
}

sys::MaybeError CheckUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    if (IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos ||
        static_cast<unsigned char>(c) >= 0x80) {
      continue;
    }
    return sys::Error{std::string(kBadUserinfo)};
  }
  return std::nullopt;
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

// Characters a Location may hold as they are: not the blank, bytes of 0x80
// and above or those a URL never holds unescaped, which are sent
// percent-encoded. Control characters stay, for ParseTarget to refuse like
// anywhere in a URL; "%" stays too, as it begins an escape.
constexpr boost::urls::grammar::lut_chars kKeptInLocation([](char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte != ' ' && byte != '%' && byte < 0x80 &&
         std::string_view("\"<>\\^`{|}").find(c) == std::string_view::npos;
});

std::string EncodeUnsafe(std::string_view location) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t percent = location.find('%', at);
    out += boost::urls::encode(location.substr(at, percent - at), kKeptInLocation);
    if (percent == std::string_view::npos) return out;
    out += '%';
    at = percent + 1;
  }
}

// The path with its dot segments ("." and "..", also percent-encoded)
// removed, those above the root too, so the peer is asked for exactly the
// place the path names.
std::string WithoutDotSegments(const std::string& pathAndQuery) {
  const std::size_t queryAt = pathAndQuery.find('?');
  boost::urls::url normal;
  normal.set_encoded_path(std::string_view(pathAndQuery).substr(0, queryAt));
  normal.normalize_path();
  std::string_view path = normal.encoded_path();
  while (path.starts_with("/../")) path.remove_prefix(3);
  if (path == "/..") path = "/";
  return std::string(path) + pathAndQuery.substr(std::min(queryAt, pathAndQuery.size()));
}

}  // namespace

sys::MaybeError ParseTarget(std::string_view url, Target& out) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return IsControl(c); })) {
    return sys::Error{std::string(kControlInURL)};
  }
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view fragment;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  const std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  const std::string_view pathAndQuery = end == std::string_view::npos ? "" : rest.substr(end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (sys::MaybeError error = CheckUserinfo(authority.substr(0, at))) return error;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view colonPort;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.rfind(']');
    if (close == std::string_view::npos) return sys::Error{"missing ']' in host"};
    host = authority.substr(1, close - 1);
    colonPort = authority.substr(close + 1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    colonPort = authority.substr(colon);
  }
  if (!ValidOptionalPort(colonPort)) {
    return sys::Error{"invalid port " + text::Quote(colonPort) + " after host"};
  }
  if (sys::MaybeError error = CheckEscapes(authority, true)) return error;
  if (sys::MaybeError error = CheckEscapes(pathAndQuery.substr(0, pathAndQuery.find('?')), false)) {
    return error;
  }
  if (sys::MaybeError error = CheckEscapes(fragment, false)) return error;
  out.host = boost::urls::make_pct_string_view(host)->decode();
  out.port = 443;
  if (colonPort.size() > 1) {
    std::from_chars(colonPort.data() + 1, colonPort.data() + colonPort.size(), out.port);
  }
  out.authority = std::string(authority);
  out.pathAndQuery = std::string(pathAndQuery);
  if (!out.pathAndQuery.starts_with('/')) out.pathAndQuery.insert(0, "/");
  return std::nullopt;
}

sys::MaybeError FollowLocation(const Target& current, std::string_view location, Target& out) {
  auto failed = [location](std::string_view reason) {
    return sys::Error{"failed to follow redirect to " + text::Quote(location) + ": " +
                      std::string(reason)};
  };
  const std::string encoded = EncodeUnsafe(location);
  std::string next;
  if (SchemeLength(encoded) > 0) {
    next = encoded;
  } else if (encoded.starts_with("//")) {
    next = "https:" + encoded;
  } else {
    // Only the path is resolved by the URL library, against a stand-in
    // authority that no parser can take for something else: the host and
    // port stay the ones the current URL names.
    constexpr std::string_view kStandIn = "https://redirect.invalid";
    const std::string baseText = std::string(kStandIn) + current.pathAndQuery;
    auto base = boost::urls::parse_uri(baseText);  // a view of baseText
    auto reference = boost::urls::parse_uri_reference(encoded);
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
  if (!text::EqualFold(std::string_view(next).substr(0, schemeLength), "https")) {
    return sys::Error{"unsupported protocol scheme " +
                      text::Quote(std::string_view(next).substr(0, schemeLength))};
  }
  // An https URL without an authority ("https:x") names no host at all.
  if (std::string_view(next).substr(schemeLength, 3) != "://") return failed("no host in URL");
  if (sys::MaybeError error = ParseTarget(next, out)) return failed(error->text);
  if (out.host.empty()) return sys::Error{std::string(kNoHost)};
  out.pathAndQuery = WithoutDotSegments(out.pathAndQuery);
  return std::nullopt;
}

bool SameOrigin(const Target& a, const Target& b) {
  // The scheme needs no comparison, as ParseTarget accepts only https. "h" and "H:443" match
  // because the default port has been filled in.
  return text::EqualFold(a.host, b.host) && a.port == b.port;
}

}  // namespace common
