#include "common/root_store.hpp"

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace common {
namespace {

struct CertDeleter {
  void operator()(gnutls_x509_crt_t cert) const noexcept { gnutls_x509_crt_deinit(cert); }
};
using Cert = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CertDeleter>;

struct Datum {
  Datum() = default;
  Datum(Datum&& other) noexcept : value(std::exchange(other.value, {})) {}
  Datum& operator=(Datum&&) = delete;
  ~Datum() { gnutls_free(value.data); }
  std::string_view View() const noexcept {
    return {reinterpret_cast<const char*>(value.data), value.size};
  }
  gnutls_datum_t value{};
};

Cert Parse(const gnutls_datum_t& data, gnutls_x509_crt_fmt_t format) noexcept {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return nullptr;
  Cert cert(raw);
  if (gnutls_x509_crt_import(raw, &data, format) < 0) return nullptr;
  return cert;
}

// Where the next PEM certificate begins at or after `from`, as the TLS
// library looks for one in a bundle; npos when there is none.
std::size_t NextPem(std::string_view text, std::size_t from) {
  std::size_t at = text.find("-----BEGIN CERTIFICATE", from);
  if (at == std::string_view::npos) at = text.find("-----BEGIN X509 CERTIFICATE", from);
  return at;
}

}  // namespace

void RootStore::Add(std::string_view subject, std::string_view der) {
  const std::size_t hash = std::hash<std::string_view>{}(der);
  for (auto [it, end] = seen_.equal_range(hash); it != end; ++it) {
    if (Der(entries_[it->second]) == der) return;
  }
  // Offsets are 32 bits wide: 4 GiB of roots is far beyond any bundle.
  if (bytes_.size() + subject.size() + der.size() > UINT32_MAX) return;
  seen_.emplace(hash, static_cast<std::uint32_t>(entries_.size()));
  const auto at = [](std::size_t offset) { return static_cast<std::uint32_t>(offset); };
  Entry entry{at(bytes_.size()), at(subject.size()), at(bytes_.size() + subject.size()),
              at(der.size())};
  bytes_.append(subject);
  bytes_.append(der);
  entries_.push_back(entry);
}

std::size_t RootStore::AddFile(const std::string& path) {
  Datum file;
  if (gnutls_load_file(path.c_str(), &file.value) < 0) return 0;
  const std::string_view text = file.View();
  // Read apart first: a file with a certificate that does not parse adds none.
  std::vector<std::pair<Datum, Datum>> read;
  for (std::size_t at = NextPem(text, 0); at != std::string_view::npos;
       at = NextPem(text, at + 1)) {
    const gnutls_datum_t rest{file.value.data + at, static_cast<unsigned>(text.size() - at)};
    const Cert cert = Parse(rest, GNUTLS_X509_FMT_PEM);
    if (!cert) return 0;
    auto& [subject, der] = read.emplace_back();
    if (gnutls_x509_crt_get_raw_dn(cert.get(), &subject.value) < 0 ||
        gnutls_x509_crt_export2(cert.get(), GNUTLS_X509_FMT_DER, &der.value) < 0) {
      return 0;
    }
  }
  for (const auto& [subject, der] : read) Add(subject.View(), der.View());
  return read.size();
}

std::size_t RootStore::AddDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return 0;
  std::size_t added = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_REG || entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) {
      added += AddFile(path + "/" + entry->d_name);
    }
  }
  ::closedir(dir);
  return added;
}

void RootStore::Seal() {
  std::sort(entries_.begin(), entries_.end(),
            [this](const Entry& a, const Entry& b) { return Subject(a) < Subject(b); });
  bytes_.shrink_to_fit();
  entries_.shrink_to_fit();
  seen_ = {};
}

std::size_t RootStore::AddIssuersOf(gnutls_x509_crt_t cert,
                                    gnutls_x509_trust_list_t list) const noexcept {
  Datum issuer;
  if (gnutls_x509_crt_get_raw_issuer_dn(cert, &issuer.value) < 0) return 0;
  const std::string_view wanted = issuer.View();
  const auto first =
      std::partition_point(entries_.begin(), entries_.end(),
                           [&](const Entry& entry) { return Subject(entry) < wanted; });
  std::size_t added = 0;
  for (auto it = first; it != entries_.end() && Subject(*it) == wanted; ++it) {
    const std::string_view der = Der(*it);
    const gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(der.data())),
                              static_cast<unsigned>(der.size())};
    Cert root = Parse(data, GNUTLS_X509_FMT_DER);
    if (!root) continue;
    gnutls_x509_crt_t raw = root.release();
    if (gnutls_x509_trust_list_add_cas(list, &raw, 1, GNUTLS_TL_NO_DUPLICATES) == 1) {
      ++added;
    } else {
      gnutls_x509_crt_deinit(raw);
    }
  }
  return added;
}

}  // namespace common
