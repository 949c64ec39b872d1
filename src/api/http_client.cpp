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

// What every call's TLS shares with the others of the same trust: the trusted
// roots and the sessions of earlier calls.
//
// The roots are read once: letting each new connection parse the system
// bundle again costs about 30 ms of CPU per connection (hundreds of
// certificates), more than the handshake itself.
//
// A session the API handed out on an earlier connection lets the next
// connection resume it: still a connection of its own, but without sending,
// decoding and verifying the certificate chain again, which is most of a
// handshake's cost. Every full handshake is verified; a session is only ever
// offered with the same trust that verified it (the sharing ends with the
// roots), and the TLS library offers no ticket past the lifetime the server
// gave it.
class TlsShare {
 public:
  TlsShare(TrustStore store) : store_(std::move(store)), sessions_(curl_share_init()) {
    if (sessions_ == nullptr) return;
    curl_share_setopt(sessions_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(sessions_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(sessions_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sessions_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~TlsShare() {
    if (sessions_ != nullptr) curl_share_cleanup(sessions_);
  }
  TlsShare(const TlsShare&) = delete;
  TlsShare& operator=(const TlsShare&) = delete;

  X509_STORE* store() const { return store_.get(); }
  CURLSH* sessions() const { return sessions_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    if (data == CURL_LOCK_DATA_SSL_SESSION) static_cast<TlsShare*>(self)->mutex_.lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    if (data == CURL_LOCK_DATA_SSL_SESSION) static_cast<TlsShare*>(self)->mutex_.unlock();
  }

  TrustStore store_;
  CURLSH* sessions_;
  std::mutex mutex_;
};

// The share for the roots SSL_CERT_FILE and SSL_CERT_DIR name now; made anew
// (with no sessions) only when they name other roots than the last time.
// Clients keep the share they were made with alive for as long as they live.
class SharedTls {
 public:
  std::shared_ptr<const TlsShare> Get() {
    const char* fileEnv = NonEmptyEnv("SSL_CERT_FILE");
    const char* dirEnv = NonEmptyEnv("SSL_CERT_DIR");
    const std::string file = fileEnv != nullptr ? fileEnv : DefaultLocation(CURLINFO_CAINFO);
    const std::string dir = dirEnv != nullptr ? dirEnv : DefaultLocation(CURLINFO_CAPATH);
    std::lock_guard lock(mutex_);
    if (!share_ || file != file_ || dir != dir_) {
      TrustStore fresh(X509_STORE_new());
      if (!fresh) return nullptr;
      // Either half may be missing; verification then fails on its own.
      if (!file.empty()) X509_STORE_load_file(fresh.get(), file.c_str());
      if (!dir.empty()) X509_STORE_load_path(fresh.get(), dir.c_str());
      share_ = std::make_shared<const TlsShare>(std::move(fresh));
      file_ = file;
      dir_ = dir;
    }
    return share_;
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
  std::shared_ptr<const TlsShare> share_;
  std::string file_;
  std::string dir_;
};

SharedTls& Tls() {
  // Never destroyed: a scrape may still run while the process exits.
  static SharedTls* const tls = new SharedTls();
  return *tls;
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
  // The share goes away with the last client that holds it, never before.
  client.get_deleter().keepAlive = TLSSkipVerify ? nullptr : Tls().Get();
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
    const auto* share = static_cast<const TlsShare*>(client.get_deleter().keepAlive.get());
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, UseSharedRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, share != nullptr ? share->store() : nullptr);
    if (share != nullptr && share->sessions() != nullptr) {
      curl_easy_setopt(h, CURLOPT_SHARE, share->sessions());
    }
  }
  return client;
}

}  // namespace common
