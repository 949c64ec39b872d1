#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/tls_trust.hpp"
#include "sys/error.hpp"

namespace common {

// The exporter's version, sent in the User-Agent of every management API call;
// the build hands it in from the one place it is set.
inline constexpr std::string_view kExporterVersion = QE_VERSION;

// "quarvel_exporter/<version>".
const std::string& UserAgent();

// A client for exactly one call: HTTPS only, HTTP/1.1, a direct connection
// (no proxy), gzip asked for and undone, redirects followed, a connection of
// its own, TLS verification per TLSSkipVerify, User-Agent UserAgent().
struct HTTPClient {
  // Null when TLS could not be set up; `setupError` says why.
  std::shared_ptr<const TlsTrust> trust;
  sys::MaybeError setupError;
  explicit operator bool() const { return trust != nullptr; }
};

HTTPClient NewHTTPClient();

}  // namespace common
