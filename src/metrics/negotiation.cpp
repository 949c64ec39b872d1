/*
 * Reads request headers to settle the reply's format, whether gzip may be used and the scrape
 * timeout. ParseAccept splits the Accept header into ranges ordered by quality, and Negotiate
 * takes the first one that names a format it knows, or falls back to text. The ranges are views
 * into the header, so they must not outlive it. Malformed input raises no error: it is skipped,
 * counted as quality 0 or treated as absent.
 */
#include "metrics/negotiation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

namespace metrics {
namespace {

constexpr std::string_view kProtoType = "application/vnd.google.protobuf";
constexpr std::string_view kProtoMessage = "io.prometheus.client.MetricFamily";

// Drops spaces (only the space character) at both ends.
std::string_view TrimSpaces(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string_view TrimWhiteSpace(std::string_view s) {
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kWhite) - first + 1);
}

// Calls `f` with each piece of `s` between separators, empty pieces included.
template <class F>
void ForEachPiece(std::string_view s, char separator, F&& f) {
  for (;;) {
    const auto at = s.find(separator);
    // With no separator left, `at` is npos and the piece is the whole rest: "a,,b" gives "a", ""
    // and "b".
    f(s.substr(0, at));
    if (at == std::string_view::npos) return;
    s.remove_prefix(at + 1);
  }
}

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double q = 1;
  std::vector<std::pair<std::string_view, std::string_view>> params;

  // A parameter given twice counts with its last value; an empty value is no
  // different from an absent one.
  std::string_view Param(std::string_view name) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
};

// A malformed quality counts as 0: the range then loses to every other.
double ParseQuality(std::string_view text) {
  text = TrimSpaces(text);
  double q = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The whole text has to be a number, so "0.5x" gives 0. NaN does parse, but it would break the
  // ordering that the sort in ParseAccept relies on.
  if (ec != std::errc() || end != text.data() + text.size() || std::isnan(q)) return 0;
  return q;
}

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  ForEachPiece(header, ',', [&](std::string_view part) {
    part = TrimSpaces(part);
    const auto semicolon = part.find(';');
    const std::string_view mediaRange = part.substr(0, semicolon);

    MediaRange range;
    const auto slash = mediaRange.find('/');
    range.type = TrimSpaces(mediaRange.substr(0, slash));
    if (slash == std::string_view::npos) {
      if (range.type != "*") return;
      range.subtype = "*";
    } else {
      const std::string_view rest = mediaRange.substr(slash + 1);
      // A second slash drops the range, as in "a/b/c".
      if (rest.find('/') != std::string_view::npos) return;
      range.subtype = TrimSpaces(rest);
    }
    if (semicolon != std::string_view::npos) {
      ForEachPiece(part.substr(semicolon + 1), ';', [&](std::string_view param) {
        const auto eq = param.find('=');
        // Only this parameter is ignored; the range itself stays.
        if (eq == std::string_view::npos) return;
        const std::string_view name = TrimSpaces(param.substr(0, eq));
        if (name == "q") {
          range.q = ParseQuality(param.substr(eq + 1));
        } else {
          range.params.emplace_back(name, TrimSpaces(param.substr(eq + 1)));
        }
      });
    }
    ranges.push_back(std::move(range));
  });
  // Stable, so among ranges of equal quality the one named first in the header is tried first.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MediaRange& a, const MediaRange& b) { return a.q > b.q; });
  return ranges;
}

}  // namespace

Format Negotiate(std::optional<std::string_view> accept) {
  if (!accept) return Format::kText;
  for (const MediaRange& range : ParseAccept(*accept)) {
    // Compares "type/subtype" with the constant without joining the strings. The lengths must add
    // up first, here 11 + 1 + 19 = 31, which also keeps the index of the slash in range.
    if (range.type.size() + 1 + range.subtype.size() == kProtoType.size() &&
        kProtoType.starts_with(range.type) && kProtoType[range.type.size()] == '/' &&
        kProtoType.ends_with(range.subtype) && range.Param("proto") == kProtoMessage) {
      // An absent or unknown encoding matches none of the three, and the search goes on with the
      // next range.
      const std::string_view encoding = range.Param("encoding");
      if (encoding == "delimited") return Format::kProtoDelimited;
      if (encoding == "text") return Format::kProtoText;
      if (encoding == "compact-text") return Format::kProtoCompactText;
    }
    if (range.type == "text" && range.subtype == "plain") {
      const std::string_view version = range.Param("version");
      // A missing version is accepted, while "text/plain;version=1.0.0" is passed over.
      if (version.empty() || version == "0.0.4") return Format::kText;
    }
  }
  return Format::kText;
}

std::string_view ContentType(Format format) {
  switch (format) {
    case Format::kText:
      return "text/plain; version=0.0.4; charset=utf-8";
    case Format::kProtoDelimited:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=delimited";
    case Format::kProtoText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=text";
    case Format::kProtoCompactText:
      return "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
             "encoding=compact-text";
  }
  return "text/plain; version=0.0.4; charset=utf-8";
}

bool GzipAccepted(std::optional<std::string_view> acceptEncoding) {
  if (!acceptEncoding) return false;
  bool accepted = false;
  ForEachPiece(*acceptEncoding, ',', [&](std::string_view part) {
    part = TrimWhiteSpace(part);
    // "gzip;q=1.0" is accepted; "x-gzip", "*" and "gzip ;q=1" are not.
    if (part == "gzip" || part.starts_with("gzip;")) accepted = true;
  });
  return accepted;
}

std::optional<double> ParseScrapeTimeout(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  const std::string_view text = TrimWhiteSpace(*header);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The text must be one number from end to end: "2.5" gives 2.5, while "10s", "+5" and an empty
  // header give nothing. "inf" and "nan" do parse, so isfinite has to turn them away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds <= 0) {
    return std::nullopt;
  }
  return seconds;
}

}  // namespace metrics
