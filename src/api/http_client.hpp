#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace common {

// The exporter's version, sent in the User-Agent of every management API call;
// the build hands it in from the one place it is set.
inline constexpr std::string_view kExporterVersion = QE_VERSION;

// "quarvel_exporter/<version>".
const std::string& UserAgent();

struct EasyCleanup {
  // What the handle refers to and must outlive it: the TLS share of its call.
  std::shared_ptr<const void> keepAlive;
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using HTTPClient = std::unique_ptr<CURL, EasyCleanup>;

// A new client for exactly one call: HTTPS only, HTTP/1.1, no proxy,
// transparent gzip, redirects followed, a connection of its own, TLS
// verification per TLSSkipVerify, User-Agent UserAgent(). Null only when
// libcurl cannot allocate a handle.
HTTPClient NewHTTPClient();

}  // namespace common
