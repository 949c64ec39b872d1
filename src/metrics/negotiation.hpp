#pragma once

#include <optional>
#include <string_view>

namespace metrics {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompactText };

// The format the "Accept" header asks for; text when nothing in it decides.
Format Negotiate(std::optional<std::string_view> accept);

// The reply's "Content-Type" for `format`.
std::string_view ContentType(Format format);

// Whether "Accept-Encoding" has a part that is exactly "gzip" or begins with
// "gzip;" (case-sensitive, q not looked at).
bool GzipAccepted(std::optional<std::string_view> acceptEncoding);

// The value of X-Prometheus-Scrape-Timeout-Seconds as a positive number of
// seconds; nothing for an absent, malformed or non-positive value.
std::optional<double> ParseScrapeTimeout(std::optional<std::string_view> header);

}  // namespace metrics
