#include "common/tls_trust.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gnutls/x509-ext.h>
#include <gnutls/x509.h>

#include "common/root_store.hpp"
#include "sys/system_error.hpp"

namespace common {
namespace {

// The system's trusted roots, all in one bundle. The system's certificate
// directory holds the same roots once more (each under several names), so it
// is only read when SSL_CERT_DIR names one.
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

struct TlsTrust::Verifier {
  Verifier() = default;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  ~Verifier() {
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  const RootStore* store = nullptr;
  // Its trust list starts empty and gains a root when a peer's chain names
  // one as an issuer; a verifier serves one connection at a time.
  gnutls_certificate_credentials_t credentials = nullptr;
  std::size_t rootsHeld = 0;
  // The checks of the current connection's peer; the TLS library keeps a
  // pointer to them, not a copy.
  std::string host;
  std::array<gnutls_typed_vdata_st, 2> checks{};
  // The current verification: the peer's leaf as sent, and what its
  // subjectAltName said once looked at.
  const gnutls_datum_t* leaf = nullptr;
  bool leafChecked = false;
  unsigned leafStatus = 0;
  // How the last verification ended.
  unsigned status = 0;
  bool noSubjectAltName = false;
};

struct TlsTrust::Roots {
  Roots() = default;
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  std::unique_ptr<Verifier> Lease() const;
  void Return(std::unique_ptr<Verifier> verifier) const noexcept;

  bool verifies = false;
  gnutls_certificate_credentials_t credentials = nullptr;  // without roots, when not verifying
  gnutls_priority_t priority = nullptr;
  RootStore store;
  std::string problem;

  // Verifiers idle between connections, so that a root is parsed about once
  // per verifier rather than once per connection. A verifier that took on
  // many roots (a peer that names one issuer after another) is not kept.
  static constexpr std::size_t kMaxIdle = 16;
  static constexpr std::size_t kMaxRootsKept = 4;
  mutable std::mutex mutex;
  mutable std::vector<std::unique_ptr<Verifier>> idle;
};

namespace {

// Why a roots file or directory gave no certificate, in the words the
// system uses for files.
std::string WhyNoRoots(const std::string& path, bool directory) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return sys::LowerFirstLetter(std::strerror(errno));
  if (directory != S_ISDIR(info.st_mode)) return directory ? "not a directory" : "is a directory";
  if (::access(path.c_str(), R_OK) != 0) return sys::LowerFirstLetter(std::strerror(errno));
  return "holds no certificate";
}

void AddProblem(std::string& problems, std::string_view what, const std::string& path,
                const std::string& why) {
  if (!problems.empty()) problems += "; ";
  problems += std::string(what) + path + ": " + why;
}

// Credentials and protocol settings with the roots of `file` and `dir`
// (either may be empty); `fileName` and `dirName` say where each came from
// in a problem's text.
sys::Result<std::shared_ptr<TlsTrust::Roots>> MakeRoots(bool verifies, const std::string& file,
                                                        std::string_view fileName,
                                                        const std::string& dir) {
  auto roots = std::make_shared<TlsTrust::Roots>();
  roots->verifies = verifies;
  int rc = gnutls_certificate_allocate_credentials(&roots->credentials);
  if (rc >= 0) {
    rc = gnutls_priority_init2(&roots->priority, kPolicy, nullptr, GNUTLS_PRIORITY_INIT_DEF_APPEND);
  }
  if (rc < 0) {
    return sys::Error{std::string("cannot set up TLS: ") + gnutls_strerror(rc)};
  }
  if (!verifies) return roots;
  if (!file.empty() && roots->store.AddFile(file) == 0 && !fileName.empty()) {
    AddProblem(roots->problem, fileName, file, WhyNoRoots(file, false));
  }
  if (!dir.empty() && roots->store.AddDirectory(dir) == 0) {
    AddProblem(roots->problem, "SSL_CERT_DIR=", dir, WhyNoRoots(dir, true));
  }
  // A directory usually holds each root under several names, and the bundle
  // the same roots once more: each is kept once.
  roots->store.Seal();
  return roots;
}

// Called by the TLS library when no root of the verifier's list issued the
// last certificate of a peer's chain: the store's roots of that issuer join
// the list, and the library looks again. Nothing is handed back as a further
// link of the chain.
int AddIssuers(gnutls_x509_trust_list_t list, const gnutls_x509_crt_t cert,
               gnutls_x509_crt_t** issuers, unsigned* issuersSize) {
  *issuers = nullptr;
  *issuersSize = 0;
  auto* verifier = static_cast<TlsTrust::Verifier*>(gnutls_x509_trust_list_get_ptr(list));
  verifier->rootsHeld += verifier->store->AddIssuersOf(cert, list);
  return 0;
}

struct LeafDeleter {
  void operator()(gnutls_x509_crt_t cert) const noexcept { gnutls_x509_crt_deinit(cert); }
};

// What the certificate's subjectAltName names of the kinds a host is matched
// against.
struct HostNames {
  bool dns = false;
  bool ip = false;
};

HostNames NamesOf(gnutls_x509_crt_t cert) noexcept {
  HostNames names;
  gnutls_datum_t extension{};
  unsigned critical = 0;
  if (gnutls_x509_crt_get_extension_by_oid2(cert, "2.5.29.17", 0, &extension, &critical) < 0) {
    return names;
  }
  gnutls_subject_alt_names_t sans = nullptr;
  if (gnutls_subject_alt_names_init(&sans) >= 0) {
    if (gnutls_x509_ext_import_subject_alt_names(&extension, sans, 0) >= 0) {
      unsigned type = 0;
      gnutls_datum_t value{};
      for (unsigned seq = 0; gnutls_subject_alt_names_get(sans, seq, &type, &value, nullptr) >= 0;
           ++seq) {
        names.dns |= type == GNUTLS_SAN_DNSNAME;
        names.ip |= type == GNUTLS_SAN_IPADDRESS;
      }
    }
    gnutls_subject_alt_names_deinit(sans);
  }
  gnutls_free(extension.data);
  return names;
}

// The host matched against subjectAltName alone. The TLS library falls back
// to the subject's common name when the certificate names no DNS host, so a
// certificate without one must match by an address entry, or not at all.
unsigned SubjectAltNameStatus(gnutls_x509_crt_t leaf, TlsTrust::Verifier& verifier) noexcept {
  const HostNames names = NamesOf(leaf);
  if (!names.dns && !names.ip) {
    verifier.noSubjectAltName = true;
    return GNUTLS_CERT_INVALID;
  }
  if (names.dns) return 0;
  unsigned char address[16];
  const char* host = verifier.host.c_str();
  unsigned size = 0;
  if (inet_pton(AF_INET, host, address) == 1) {
    size = 4;
  } else if (inet_pton(AF_INET6, host, address) == 1) {
    size = 16;
  }
  if (size != 0 && gnutls_x509_crt_check_ip(leaf, address, size, 0) != 0) return 0;
  return GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER;
}

// The verifier whose verification runs on this thread, for the TLS library's
// report of each certificate it checked: the leaf is looked at there, parsed
// already, rather than parsed once more.
thread_local TlsTrust::Verifier* verifying = nullptr;

int NoteLeaf(gnutls_x509_crt_t cert, gnutls_x509_crt_t /*issuer*/, gnutls_x509_crl_t /*crl*/,
             unsigned /*status*/) {
  TlsTrust::Verifier* verifier = verifying;
  if (verifier != nullptr && !verifier->leafChecked && verifier->leaf != nullptr &&
      gnutls_x509_crt_equals2(cert, verifier->leaf) != 0) {
    verifier->leafStatus = SubjectAltNameStatus(cert, *verifier);
    verifier->leafChecked = true;
  }
  return 0;
}

// The leaf's subjectAltName status, when the library's checks did not reach
// the leaf itself (a leaf trusted as a root of its own, say).
unsigned ParseAndCheckLeaf(TlsTrust::Verifier& verifier) noexcept {
  gnutls_x509_crt_t raw = nullptr;
  if (verifier.leaf == nullptr || gnutls_x509_crt_init(&raw) < 0) return GNUTLS_CERT_INVALID;
  const std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, LeafDeleter> leaf(raw);
  if (gnutls_x509_crt_import(raw, verifier.leaf, GNUTLS_X509_FMT_DER) < 0) {
    return GNUTLS_CERT_INVALID;
  }
  return SubjectAltNameStatus(raw, verifier);
}

// Verifies the peer's certificate during the handshake with the TLS
// library's own checks (chain, validity, purpose, key strength, host name),
// then the host against subjectAltName alone.
int VerifyPeer(gnutls_session_t session) {
  void* credentials = nullptr;
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &credentials) < 0) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  gnutls_x509_trust_list_t list = nullptr;
  gnutls_certificate_get_trust_list(static_cast<gnutls_certificate_credentials_t>(credentials),
                                    &list);
  auto* verifier = static_cast<TlsTrust::Verifier*>(gnutls_x509_trust_list_get_ptr(list));
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  verifier->leaf = chain != nullptr && count > 0 ? &chain[0] : nullptr;
  verifier->leafChecked = false;
  unsigned status = 0;
  verifying = verifier;
  const int rc = gnutls_certificate_verify_peers(session, verifier->checks.data(),
                                                 verifier->checks.size(), &status);
  verifying = nullptr;
  if (rc < 0) return GNUTLS_E_CERTIFICATE_ERROR;
  status |= verifier->leafChecked ? verifier->leafStatus : ParseAndCheckLeaf(*verifier);
  verifier->status = status;
  return status == 0 ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

}  // namespace

std::unique_ptr<TlsTrust::Verifier> TlsTrust::Roots::Lease() const {
  {
    const std::lock_guard lock(mutex);
    if (!idle.empty()) {
      std::unique_ptr<Verifier> verifier = std::move(idle.back());
      idle.pop_back();
      return verifier;
    }
  }
  auto verifier = std::make_unique<Verifier>();
  verifier->store = &store;
  gnutls_x509_trust_list_t list = nullptr;
  if (gnutls_certificate_allocate_credentials(&verifier->credentials) < 0) {
    verifier->credentials = nullptr;
    return nullptr;
  }
  // One bucket: the list holds a root or two.
  if (gnutls_x509_trust_list_init(&list, 1) < 0) return nullptr;
  gnutls_x509_trust_list_set_getissuer_function(list, AddIssuers);
  gnutls_x509_trust_list_set_ptr(list, verifier.get());
  // The credentials own the list from here on.
  gnutls_certificate_set_trust_list(verifier->credentials, list, 0);
  return verifier;
}

void TlsTrust::Roots::Return(std::unique_ptr<Verifier> verifier) const noexcept {
  if (verifier->rootsHeld > kMaxRootsKept) return;
  const std::lock_guard lock(mutex);
  if (idle.size() >= kMaxIdle) return;
  // Room for the largest pool was made when the first verifier came back.
  if (idle.capacity() < kMaxIdle) {
    try {
      idle.reserve(kMaxIdle);
    } catch (...) {
      return;
    }
  }
  idle.push_back(std::move(verifier));
}

TlsTrust::PeerCheck::PeerCheck() noexcept = default;

TlsTrust::PeerCheck::~PeerCheck() { Release(); }

void TlsTrust::PeerCheck::Release() noexcept {
  if (verifier_) roots_->Return(std::move(verifier_));
  roots_.reset();
}

std::string TlsTrust::PeerCheck::FailureText() const {
  std::string text = "tls: failed to verify certificate";
  if (!verifier_) return text;
  gnutls_datum_t reason{};
  if (gnutls_certificate_verification_status_print(verifier_->status, GNUTLS_CRT_X509, &reason,
                                                   0) == 0) {
    text += ": " + std::string(reinterpret_cast<const char*>(reason.data), reason.size);
    gnutls_free(reason.data);
  }
  if (verifier_->noSubjectAltName) {
    text += "The certificate has no subjectAltName with a host name or address. ";
  }
  // The usual cause of an unknown issuer, when no root could be read.
  if (roots_->store.Size() == 0) {
    text += "no trusted roots: " + (roots_->problem.empty() ? "none were read" : roots_->problem);
  }
  return text;
}

int TlsTrust::Attach(gnutls_session_t session, const std::string& host, PeerCheck& check) const {
  if (!roots_->verifies) {
    return gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, roots_->credentials);
  }
  check.Release();
  std::unique_ptr<Verifier> verifier = roots_->Lease();
  if (!verifier) return GNUTLS_E_MEMORY_ERROR;
  verifier->host = host;
  verifier->status = 0;
  verifier->noSubjectAltName = false;
  // The chain must be valid for a TLS server, not merely for someone.
  verifier->checks[0] = {};
  verifier->checks[0].type = GNUTLS_DT_DNS_HOSTNAME;
  verifier->checks[0].data = reinterpret_cast<unsigned char*>(verifier->host.data());
  verifier->checks[1] = {};
  verifier->checks[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
  verifier->checks[1].data =
      reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
  const int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, verifier->credentials);
  check.roots_ = roots_;
  check.verifier_ = std::move(verifier);
  if (rc < 0) return rc;
  gnutls_session_set_verify_function(session, VerifyPeer);
  gnutls_session_set_verify_output_function(session, NoteLeaf);
  return 0;
}

TlsTrust::TlsTrust(std::shared_ptr<const Roots> roots) : roots_(std::move(roots)) {}

TlsTrust::~TlsTrust() = default;

sys::Result<std::shared_ptr<const TlsTrust>> TlsTrust::Load(bool verifies) {
  const std::string namedFile = EnvOr("SSL_CERT_FILE", "");
  const bool fileNamed = !namedFile.empty();
  auto made = MakeRoots(verifies, fileNamed ? namedFile : std::string(kDefaultRootsFile),
                        fileNamed ? "SSL_CERT_FILE=" : "", EnvOr("SSL_CERT_DIR", ""));
  if (auto* error = std::get_if<sys::Error>(&made)) return std::move(*error);
  auto& roots = std::get<std::shared_ptr<Roots>>(made);
  if (verifies && !fileNamed && roots->store.Size() == 0 && roots->problem.empty()) {
    roots->problem = std::string(kDefaultRootsFile) + ": " + WhyNoRoots(kDefaultRootsFile, false);
  }
  return std::shared_ptr<const TlsTrust>(new TlsTrust(std::move(roots)));
}

sys::Result<std::shared_ptr<const TlsTrust>> TlsTrust::LoadFile(const std::string& caFile) {
  auto made = MakeRoots(true, caFile, "ca_file ", "");
  if (auto* error = std::get_if<sys::Error>(&made)) return std::move(*error);
  return std::shared_ptr<const TlsTrust>(
      new TlsTrust(std::move(std::get<std::shared_ptr<Roots>>(made))));
}

std::shared_ptr<const TlsTrust> TlsTrust::WithOwnSessions() const {
  return std::shared_ptr<const TlsTrust>(new TlsTrust(roots_));
}

bool TlsTrust::Verifies() const noexcept { return roots_->verifies; }
gnutls_priority_t TlsTrust::Priority() const noexcept { return roots_->priority; }
unsigned TlsTrust::RootCount() const noexcept {
  return static_cast<unsigned>(roots_->store.Size());
}
const std::string& TlsTrust::RootsProblem() const noexcept { return roots_->problem; }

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
