#pragma once

#include <optional>
#include <string>
#include <string_view>

// Request paths: percent decoding, escaping for a Location header, and the
// clean form the router matches against.
namespace http::detail {

// A request target split at its "?": origin form ("/p?q"), absolute form
// ("http://host/p?q", whose path is taken) or "*". None for anything else.
struct RequestTarget {
  std::string_view path;
  std::string_view query;
};
std::optional<RequestTarget> SplitRequestTarget(std::string_view target);

// Decodes %XX escapes; "+" stays "+". Empty on a "%" not followed by two hex
// digits.
std::optional<std::string> PercentDecodePath(std::string_view path);

// Escapes a decoded path for use in a Location header: unreserved characters
// and "$&+,/:;=@" stay, everything else becomes %XX.
std::string EscapePath(std::string_view path);

// The clean form of a request path: rooted, no empty, "." or ".." segments,
// keeping a final "/". An empty path cleans to "/".
std::string CleanPath(std::string_view path);

// Escapes &, <, >, " and ' for use in HTML text and attributes.
std::string HtmlEscape(std::string_view text);

}  // namespace http::detail
