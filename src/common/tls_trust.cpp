#include "common/tls_trust.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include <gnutls/x509.h>

namespace common {
namespace {

// The system's trusted roots, all in one bundle. The system's certificate
// directory holds the same roots once more (each under several names), and
// each root read costs memory for as long as the trust lives, so the
// directory is only read when SSL_CERT_DIR names one.
constexpr const char* kDefaultRootsFile = "/etc/ssl/certs/ca-certificates.crt";

// The system's own protocol policy, never below TLS 1.2 and medium-strength
// keys, with the key exchange groups in the order of their cost: the first is
// the one whose key share is sent up front.
constexpr const char* kPolicy =
    "-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:-VERS-DTLS-ALL:%PROFILE_MEDIUM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:"
    "+GROUP-X448:+GROUP-FFDHE2048:+GROUP-FFDHE3072:+GROUP-FFDHE4096";

// An empty variable counts as unset.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

TlsTrust::~TlsTrust() {
  if (priority_ != nullptr) gnutls_priority_deinit(priority_);
  if (credentials_ != nullptr) gnutls_certificate_free_credentials(credentials_);
}

std::shared_ptr<const TlsTrust> TlsTrust::Load(bool verifies, sys::MaybeError& error) {
  std::shared_ptr<TlsTrust> trust(new TlsTrust());
  trust->verifies_ = verifies;
  int rc = gnutls_certificate_allocate_credentials(&trust->credentials_);
  if (rc < 0) {
    error = sys::Error{std::string("cannot set up TLS: ") + gnutls_strerror(rc)};
    return nullptr;
  }
  rc = gnutls_priority_init2(&trust->priority_, kPolicy, nullptr, GNUTLS_PRIORITY_INIT_DEF_APPEND);
  if (rc < 0) {
    error = sys::Error{std::string("cannot set up TLS: ") + gnutls_strerror(rc)};
    return nullptr;
  }
  if (verifies) {
    const std::string file = EnvOr("SSL_CERT_FILE", kDefaultRootsFile);
    const std::string dir = EnvOr("SSL_CERT_DIR", "");
    gnutls_x509_trust_list_t roots = nullptr;
    rc = gnutls_x509_trust_list_init(&roots, 0);
    if (rc < 0) {
      error = sys::Error{std::string("cannot set up TLS: ") + gnutls_strerror(rc)};
      return nullptr;
    }
    // Either may be missing or unreadable; verification then fails on its
    // own with the roots that are left. A directory usually holds each root
    // under several names, and the bundle the same roots once more: each is
    // kept once.
    (void)gnutls_x509_trust_list_add_trust_file(roots, file.c_str(), nullptr, GNUTLS_X509_FMT_PEM,
                                                GNUTLS_TL_NO_DUPLICATES, 0);
    if (!dir.empty()) {
      (void)gnutls_x509_trust_list_add_trust_dir(roots, dir.c_str(), nullptr, GNUTLS_X509_FMT_PEM,
                                                 GNUTLS_TL_NO_DUPLICATES, 0);
    }
    // The credentials own the list from here on.
    gnutls_certificate_set_trust_list(trust->credentials_, roots, 0);
  }
  return trust;
}

std::optional<std::string> TlsTrust::Session(const std::string& peer) const {
  const std::lock_guard lock(mutex_);
  auto found = sessions_.find(peer);
  if (found == sessions_.end()) return std::nullopt;
  return found->second;
}

void TlsTrust::KeepSession(const std::string& peer, std::string data) const {
  const std::lock_guard lock(mutex_);
  if (sessions_.size() >= kMaxPeers && !sessions_.contains(peer)) sessions_.clear();
  sessions_[peer] = std::move(data);
}

}  // namespace common
