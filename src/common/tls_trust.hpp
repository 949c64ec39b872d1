#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "sys/error.hpp"

namespace common {

// What the TLS connections of the calls share: the credentials with the trusted
// roots (read once, not per connection: the system bundle alone holds
// hundreds of certificates), the protocol settings, and the sessions earlier
// connections were given, so a later connection to the same peer may resume
// one instead of verifying the whole chain again.
//
// Only TLS 1.2 and newer is spoken, with keys of at least medium strength
// (RSA of 2048 bits and their like). A session is only ever offered under the
// trust that verified it. The TLS library offers no ticket past the lifetime
// the server gave it.
class TlsTrust {
 public:
  // The roots and protocol settings, shared by trusts with sessions of their own.
  struct Roots;

  // Verification off: no roots. Otherwise the roots in the bundle
  // SSL_CERT_FILE names (the system's bundle when it is unset) and, when
  // SSL_CERT_DIR names a directory, the roots in that directory too, read
  // now and never again.
  static sys::Result<std::shared_ptr<const TlsTrust>> Load(bool verifies);
  // Verifying against the roots in `caFile` alone.
  static sys::Result<std::shared_ptr<const TlsTrust>> LoadFile(const std::string& caFile);
  // The same roots and protocol settings, with sessions of its own.
  std::shared_ptr<const TlsTrust> WithOwnSessions() const;

  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;
  ~TlsTrust();

  bool Verifies() const noexcept;
  gnutls_certificate_credentials_t Credentials() const noexcept;
  gnutls_priority_t Priority() const noexcept;
  // Roots read; 0 when verifying means every certificate fails.
  unsigned RootCount() const noexcept;
  // Why roots named by a variable or a file could not be read, naming it:
  // `SSL_CERT_FILE=/etc/ca.pem: permission denied`; empty when all was read.
  const std::string& RootsProblem() const noexcept;

  // The session data kept for `peer` ("host:port"), if any.
  std::optional<std::string> Session(const std::string& peer) const;
  // Keeps the session a connection to `peer` was given, replacing an earlier one.
  void KeepSession(const std::string& peer, std::string data) const;

 private:
  explicit TlsTrust(std::shared_ptr<const Roots> roots);

  // Peers a trust keeps sessions for; the API is one peer, redirects may add a
  // few more.
  static constexpr std::size_t kMaxPeers = 16;

  std::shared_ptr<const Roots> roots_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, std::string> sessions_;
};

}  // namespace common
