#pragma once

#include <gnutls/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace common {

// Trusted roots held as their encoded (DER) bytes, found by subject. A
// parsed certificate costs the TLS library tens of kilobytes, the system's
// bundle holds well over a hundred, and a cluster's chain leads to one or two
// of them: a root is parsed only when a peer's chain names it as an issuer.
class RootStore {
 public:
  // Adds the certificates of a PEM file, all or none as the TLS library
  // reads a bundle. Returns how many it held; 0 when it could not be read,
  // held none or one of them did not parse.
  std::size_t AddFile(const std::string& path);
  // Adds the PEM files of a directory: every file or link in it. Returns how
  // many certificates they held together.
  std::size_t AddDirectory(const std::string& path);
  // Sorts the roots by subject; the store is read-only from here on.
  void Seal();

  std::size_t Size() const noexcept { return entries_.size(); }

  // Parses the roots whose subject is the issuer of `cert` and adds them to
  // `list`, which owns them from then on. Returns how many were added.
  std::size_t AddIssuersOf(gnutls_x509_crt_t cert, gnutls_x509_trust_list_t list) const noexcept;

 private:
  struct Entry {
    std::uint32_t subject;  // offsets and sizes in bytes_
    std::uint32_t subjectSize;
    std::uint32_t der;
    std::uint32_t derSize;
  };
  std::string_view Subject(const Entry& entry) const noexcept {
    return std::string_view(bytes_).substr(entry.subject, entry.subjectSize);
  }
  std::string_view Der(const Entry& entry) const noexcept {
    return std::string_view(bytes_).substr(entry.der, entry.derSize);
  }
  void Add(std::string_view subject, std::string_view der);

  std::string bytes_;
  std::vector<Entry> entries_;
  // The entries by a hash of their encoding while roots are added, so that
  // each is kept once: a directory usually holds each root under several
  // names, and the bundle the same roots once more.
  std::unordered_multimap<std::size_t, std::uint32_t> seen_;
};

}  // namespace common
