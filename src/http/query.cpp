/*
 * Walks the raw query pair by pair, decoding names until one equals the key, then decodes that
 * pair's value.
 */
#include "http/query.hpp"

#include "http/url_path.hpp"

namespace http {
namespace {

std::optional<std::string> DecodeQueryPart(std::string_view part) {
  std::string spaced(part);
  // Done before percent-decoding, so an escaped plus survives: "a+b%2Bc" becomes "a b+c".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return detail::PercentDecodePath(spaced);
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    const std::size_t amp = rawQuery.find('&');
    const std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const std::optional<std::string> name = DecodeQueryPart(pair.substr(0, eq));
    // A name that cannot be decoded is skipped, not treated as an error.
    if (!name || *name != key) continue;
    return DecodeQueryPart(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace http
