#include "common/define.hpp"

#include <cstdlib>
#include <mutex>

namespace common {

std::string BearerToken;
bool TLSSkipVerify = false;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An empty variable counts as unset, as it always has for the trusted roots.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void Request::SetHeader(std::string_view name, std::string value) {
  for (auto& field : header) {
    if (EqualFold(field.first, name)) {
      field.second = std::move(value);
      return;
    }
  }
  header.emplace_back(std::string(name), std::move(value));
}

const std::string* Request::Header(std::string_view name) const {
  for (const auto& field : header) {
    if (EqualFold(field.first, name)) return &field.second;
  }
  return nullptr;
}

void AttachBearerHeader(Request* request) {
  if (request == nullptr || BearerToken.empty()) return;
  request->SetHeader("Authorization", "Bearer " + BearerToken);
}

HTTPClient NewHTTPClient() {
  GlobalInit();
  HTTPClient client(curl_easy_init());
  CURL* h = client.get();
  if (h == nullptr) return client;

  // Transfers run on scrape threads; signals belong to the signal watcher.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A direct connection: proxy variables in the environment are not used.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // POST turns into a bodiless GET on 301/302/303 and stays a POST with its
  // body on 307/308, which is what the management API has always seen.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  // Every call has a connection of its own; nothing is kept for a later call.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Go-http-client/1.1");

  if (TLSSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Operators point these at private roots; each replaces only its own half
    // of the default trust store (the bundle file or the hashed directory).
    if (const char* file = NonEmptyEnv("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = NonEmptyEnv("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  }
  return client;
}

}  // namespace common
