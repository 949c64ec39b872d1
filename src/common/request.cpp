/*
 * Assembles a POST request and refuses it when its URL or a header value carries something it must
 * not. NewRequest joins the URL and passes it to CheckURL, which cuts it into user part, host,
 * path and fragment and hands each to a checker; the first failure wins. Header values are set
 * later, so CheckHeaderValues is a separate step that belongs after the last SetHeader.
 */
#include "common/request.hpp"

#include <algorithm>
#include <string>

#include "text/case_fold.hpp"
#include "text/hex_digit.hpp"
#include "text/quote.hpp"

// The URL built from the management API's address is checked before any call:
// a control character anywhere, a user part before "@" with a character a URL
// cannot carry, a host with a character outside the allowed set, a port that
// is not all digits, or an incomplete percent escape refuses the request with
// the reason.
namespace common {
namespace {

constexpr std::string_view kControlInURL = "control character in URL";
constexpr std::string_view kBadUserinfo = "invalid character in the user part before \"@\"";
constexpr std::string_view kControlInHeaderValue =
    "control character in the value of header field ";

// Takes unsigned char because a byte such as 0xC3 in a signed char is negative, would pass the "<
// 0x20" test and get non-ASCII text refused.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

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
    // Capping at 65536 after each digit keeps the sum from overflowing however long the text is,
    // yet still marks it as too large: 99999 ends as 65536 and is refused. A lone ":" ends as 0
    // and passes.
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
      // In "ab%4" the percent is at 2, and 2 + 2 reaches the size 4, so the text is refused before
      // s[i + 2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return sys::Error{EscapeError(s.substr(i))};
      }
      // A first hex digit under 8 means a byte below 0x80: "%41" is refused in a host, "%c3"
      // passes. Otherwise an escaped "/" could get past HostCharAllowed.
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

// The last colon starts the port. An IPv6 literal has colons of its own, so there only the text
// after the last "]" counts: "[::1]:8443" leaves ":8443". An empty host passes here and is refused
// by ParseTarget.
sys::MaybeError CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return sys::Error{"missing ']' in host"};
    std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      return sys::Error{"invalid port " + text::Quote(colonPort) + " after host"};
    }
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      return sys::Error{"invalid port " + text::Quote(colonPort) + " after host"};
    }
  }
  return CheckEscapes(host, true);
}

sys::MaybeError CheckUserinfo(std::string_view userinfo) {
  for (char c : userinfo) {
    // "@" is allowed because CheckURL splits at the last one: "a@b@h" gives the user part "a@b"
    // and the host "h".
    if (IsAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos ||
        static_cast<unsigned char>(c) >= 0x80) {
      continue;
    }
    return sys::Error{std::string(kBadUserinfo)};
  }
  return std::nullopt;
}

}  // namespace

sys::MaybeError CheckURL(std::string_view url) {
  if (std::any_of(url.begin(), url.end(), [](char c) { return IsControl(c); })) {
    return sys::Error{std::string(kControlInURL)};
  }
  std::string_view rest = url;
  std::string_view fragment;
  // The fragment is cut off first, since a "?" after "#" belongs to it and starts no query. The
  // query gets no check beyond the one for control characters.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (std::size_t query = rest.find('?'); query != std::string_view::npos) {
    rest = rest.substr(0, query);
  }
  // Cuts eight characters without looking at them, so the caller must have made sure of the scheme
  // and "://"; FollowLocation does so for redirects.
  rest.remove_prefix(std::string_view("https://").size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view host = authority;
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (sys::MaybeError error = CheckUserinfo(authority.substr(0, at))) return error;
    host = authority.substr(at + 1);
  }
  if (sys::MaybeError error = CheckHost(host)) return error;
  if (sys::MaybeError error = CheckEscapes(path, false)) return error;
  return CheckEscapes(fragment, false);
}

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

const std::string* Request::Header(std::string_view name) const {
  for (const auto& field : header) {
    if (text::EqualFold(field.first, name)) return &field.second;
  }
  return nullptr;
}

void AttachBearerHeader(Request* request, std::string_view bearerToken) {
  // With an empty token, an Authorization field set earlier stays as it is.
  if (request == nullptr || bearerToken.empty()) return;
  request->SetHeader("Authorization", "Bearer " + std::string(bearerToken));
}

sys::MaybeError NewRequest(std::string_view apiAddress, std::string_view path,
                           std::string_view body, Request& out) {
  std::string url = "https://";
  url.append(apiAddress).append(path);
  if (sys::MaybeError error = CheckURL(url)) {
    return sys::Error{"parse " + text::Quote(url) + ": " + error->text};
  }
  // `out` changes only once the URL has passed, so a failed call leaves the earlier request
  // intact.
  out.method = "POST";
  out.url = std::move(url);
  out.body = body;
  out.header.clear();
  return std::nullopt;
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
