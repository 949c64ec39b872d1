#include "common/tls_trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <gnutls/x509.h>

#include "sys/system_error.hpp"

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

struct TlsTrust::Roots {
  Roots() = default;
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;
  ~Roots() {
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (credentials != nullptr) gnutls_certificate_free_credentials(credentials);
  }

  bool verifies = false;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  unsigned count = 0;
  std::string problem;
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
  gnutls_x509_trust_list_t list = nullptr;
  rc = gnutls_x509_trust_list_init(&list, 0);
  if (rc < 0) {
    return sys::Error{std::string("cannot set up TLS: ") + gnutls_strerror(rc)};
  }
  // A directory usually holds each root under several names, and the bundle
  // the same roots once more: each is kept once.
  if (!file.empty()) {
    const int added = gnutls_x509_trust_list_add_trust_file(
        list, file.c_str(), nullptr, GNUTLS_X509_FMT_PEM, GNUTLS_TL_NO_DUPLICATES, 0);
    if (added > 0) {
      roots->count += static_cast<unsigned>(added);
    } else if (!fileName.empty()) {
      AddProblem(roots->problem, fileName, file, WhyNoRoots(file, false));
    }
  }
  if (!dir.empty()) {
    const int added = gnutls_x509_trust_list_add_trust_dir(
        list, dir.c_str(), nullptr, GNUTLS_X509_FMT_PEM, GNUTLS_TL_NO_DUPLICATES, 0);
    if (added > 0) {
      roots->count += static_cast<unsigned>(added);
    } else {
      AddProblem(roots->problem, "SSL_CERT_DIR=", dir, WhyNoRoots(dir, true));
    }
  }
  // The credentials own the list from here on.
  gnutls_certificate_set_trust_list(roots->credentials, list, 0);
  return roots;
}

}  // namespace

TlsTrust::TlsTrust(std::shared_ptr<const Roots> roots) : roots_(std::move(roots)) {}

TlsTrust::~TlsTrust() = default;

sys::Result<std::shared_ptr<const TlsTrust>> TlsTrust::Load(bool verifies) {
  const std::string namedFile = EnvOr("SSL_CERT_FILE", "");
  const bool fileNamed = !namedFile.empty();
  auto made = MakeRoots(verifies, fileNamed ? namedFile : std::string(kDefaultRootsFile),
                        fileNamed ? "SSL_CERT_FILE=" : "", EnvOr("SSL_CERT_DIR", ""));
  if (auto* error = std::get_if<sys::Error>(&made)) return std::move(*error);
  auto& roots = std::get<std::shared_ptr<Roots>>(made);
  if (verifies && !fileNamed && roots->count == 0 && roots->problem.empty()) {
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
gnutls_certificate_credentials_t TlsTrust::Credentials() const noexcept {
  return roots_->credentials;
}
gnutls_priority_t TlsTrust::Priority() const noexcept { return roots_->priority; }
unsigned TlsTrust::RootCount() const noexcept { return roots_->count; }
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
