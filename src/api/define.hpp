#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// Process-wide settings of the management API calls, written once at start-up
// from the command line, before any call runs, and only read afterwards.
extern std::string BearerToken;  // empty: no Authorization header is sent
extern bool TLSSkipVerify;       // on: the API's certificate is not verified

// Initialises libcurl for the whole process. Call it once from main before any
// other thread exists; later calls (and the calls made by the client itself)
// do nothing.
void GlobalInit();

// One management API request as built before it is sent: method, URL, the exact
// body bytes and the header fields set on it, in the order they were set.
struct Request {
  std::string method;
  std::string url;
  std::string_view body;  // borrowed; outlives the call
  std::vector<std::pair<std::string, std::string>> header;

  // Sets a header field, replacing any earlier value of the same name (names
  // compare without regard to letter case).
  void SetHeader(std::string_view name, std::string value);
  // The value of a header field, or nullptr when it is not set.
  const std::string* Header(std::string_view name) const;
};

// Sets "Authorization: Bearer <token>" when BearerToken is not empty; does
// nothing for a null request or an empty token.
void AttachBearerHeader(Request* request);

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using HTTPClient = std::unique_ptr<CURL, EasyCleanup>;

// A new client for exactly one call, configured the way the management API
// has always been called: HTTPS only, HTTP/1.1, no proxy, transparent gzip,
// redirects followed, a connection of its own, TLS verification per
// TLSSkipVerify. Null only when libcurl cannot allocate a handle.
HTTPClient NewHTTPClient();

}  // namespace common
