#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

enum class Format { Text, ProtoDelimited, ProtoText, ProtoCompactText };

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

struct ExpositionRequest {
  std::optional<std::string_view> accept{};
  std::optional<std::string_view> acceptEncoding{};
  GatherContext context{};
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// Gathers `registry` and builds the whole reply: the negotiated format,
// gzip-compressed when asked for, or the 500 reply when a sample test failed.
// The transport adds Content-Length and handles HEAD and write failures.
HttpReply ServeMetrics(const Registry& registry, const ExpositionRequest& request);

}  // namespace metrics
