/*
 * Splits, decodes, cleans and escapes request paths as text, without touching a file system or
 * keeping state between calls. A target is first split into path and query, and the path can then
 * be decoded and cleaned. Decoding belongs before cleaning, since "%2e%2e" becomes a ".." segment
 * that CleanPath resolves once it is decoded.
 */
#include "http/url_path.hpp"

namespace http::detail {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool KeptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

// Lexical clean of a rooted path: the last element of "out" is removed for
// "..", never going above the root.
std::string CleanRooted(std::string_view path) {
  // `out` carries no trailing slash unless it is the root itself. For "/a/./b/../c" it grows as
  // "/a", "/a/b", back to "/a", then "/a/c".
  std::string out = "/";
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch above already took a dot that ends the path, so path[r + 1] in this condition
      // is within range.
      r += 2;
      if (out.size() > 1) {
        // "/a/b" is cut at its last slash to "/a"; "/a" has that slash at 0, and keeping one
        // character leaves the root.
        auto slash = out.rfind('/');
        out.resize(slash == 0 ? 1 : slash);
      }
    } else {
      if (out.size() != 1) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  return out;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

// The returned views point into `target`, which must outlive them.
std::optional<RequestTarget> SplitRequestTarget(std::string_view target) {
  std::string_view rest = target;
  if (target == "*") return RequestTarget{target, {}};
  if (!rest.starts_with('/')) {
    const auto colon = rest.find("://");
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(rest[i], i == 0)) return std::nullopt;
    }
    rest.remove_prefix(colon + 3);
    const auto pathStart = rest.find_first_of("/?");
    rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  const auto question = rest.find('?');
  if (question == std::string_view::npos) return RequestTarget{rest, {}};
  return RequestTarget{rest.substr(0, question), rest.substr(question + 1)};
}

std::optional<std::string> PercentDecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must exist: "%4" fails as 0 + 2 >= 2, while "%41" passes and yields 4 * 16 + 1 =
    // 65, "A".
    if (i + 2 >= path.size()) return std::nullopt;
    int high = HexValue(path[i + 1]);
    int low = HexValue(path[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    // Unsigned, so bytes from 0x80 up index kHex correctly: 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    if (KeptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted.append(path.begin(), path.end());
    // `path` now views `rooted`, which is why that string is declared outside this block.
    path = rooted;
  }
  std::string clean = CleanRooted(path);
  // CleanRooted drops the final slash, so "/a/b/" gets it back here; "/a/../" is already "/" and
  // must not become "//".
  if (path.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace http::detail
