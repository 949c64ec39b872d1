#include "api/http_client.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "api/settings.hpp"

namespace common {

namespace {

// An empty variable counts as unset.
const char* NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

struct StoreRelease {
  void operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }
};
using TrustStore = std::unique_ptr<X509_STORE, StoreRelease>;

// The trusted roots, read once and shared by every call's TLS context.
// Letting each new connection parse the system bundle again costs about 30 ms
// of CPU per connection (hundreds of certificates), more than the handshake
// itself. The store is rebuilt only when SSL_CERT_FILE or SSL_CERT_DIR name
// other roots than the last time.
class SharedRoots {
 public:
  X509_STORE* Get() {
    const char* fileEnv = NonEmptyEnv("SSL_CERT_FILE");
    const char* dirEnv = NonEmptyEnv("SSL_CERT_DIR");
    const std::string file = fileEnv != nullptr ? fileEnv : DefaultLocation(CURLINFO_CAINFO);
    const std::string dir = dirEnv != nullptr ? dirEnv : DefaultLocation(CURLINFO_CAPATH);
    std::lock_guard lock(mutex_);
    if (!store_ || file != file_ || dir != dir_) {
      TrustStore fresh(X509_STORE_new());
      if (!fresh) return nullptr;
      // Either half may be missing; verification then fails on its own.
      if (!file.empty()) X509_STORE_load_file(fresh.get(), file.c_str());
      if (!dir.empty()) X509_STORE_load_path(fresh.get(), dir.c_str());
      store_ = std::move(fresh);
      file_ = file;
      dir_ = dir;
    }
    return store_.get();
  }

 private:
  // Where this libcurl looks for roots when nobody says otherwise.
  static std::string DefaultLocation(CURLINFO which) {
    static const std::string cainfo = Query(CURLINFO_CAINFO);
    static const std::string capath = Query(CURLINFO_CAPATH);
    return which == CURLINFO_CAINFO ? cainfo : capath;
  }
  static std::string Query(CURLINFO which) {
    std::string location;
    if (CURL* probe = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(probe, which, &value) == CURLE_OK && value != nullptr) location = value;
      curl_easy_cleanup(probe);
    }
    return location;
  }

  std::mutex mutex_;
  TrustStore store_;
  std::string file_;
  std::string dir_;
};

SharedRoots& Roots() {
  static SharedRoots roots;
  return roots;
}

CURLcode UseSharedRoots(CURL*, void* sslContext, void* store) {
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

}  // namespace

const std::string& UserAgent() {
  static const std::string userAgent = "quarvel_exporter/" + std::string(kExporterVersion);
  return userAgent;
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
  // body on 307/308.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  // Every call has a connection of its own; nothing is kept for a later call.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, UserAgent().c_str());

  if (TLSSkipVerify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // SSL_CERT_FILE and SSL_CERT_DIR may point at private roots; each
    // replaces only its own half of the default trust store (the bundle file or
    // the hashed directory). The roots come from the shared store, so libcurl
    // is told to load none of its own.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, UseSharedRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, Roots().Get());
  }
  return client;
}

}  // namespace common
