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

// What the TLS connections of the calls share: the trusted roots (read once,
// not per connection, and held as their encoded bytes: the system bundle
// alone holds well over a hundred), the protocol settings, and the sessions
// earlier connections were given, so a later connection to the same peer may
// resume one instead of verifying the whole chain again.
//
// Only TLS 1.2 and newer is spoken, with keys of at least medium strength
// (RSA of 2048 bits and their like). The peer's chain must lead to a trusted
// root and be valid for a TLS server, and the host connected to must be one
// its certificate names in subjectAltName; its subject's common name never
// counts. A session is only ever offered under the trust that verified it.
// The TLS library offers no ticket past the lifetime the server gave it.
class TlsTrust {
 public:
  // The roots and protocol settings, shared by trusts with sessions of their own.
  struct Roots;
  // What one connection verifies its peer with (credentials of its own,
  // holding the roots its peers' chains led to) and how that went.
  struct Verifier;

  // One connection's side of the trust, held for as long as its TLS session.
  class PeerCheck {
   public:
    PeerCheck() noexcept;
    ~PeerCheck();
    PeerCheck(const PeerCheck&) = delete;
    PeerCheck& operator=(const PeerCheck&) = delete;

    // Why the peer's certificate was refused, as the call reports it:
    // `tls: failed to verify certificate: ...`.
    std::string FailureText() const;

   private:
    friend class TlsTrust;
    void Release() noexcept;

    std::shared_ptr<const Roots> roots_;
    std::unique_ptr<Verifier> verifier_;
  };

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
  gnutls_priority_t Priority() const noexcept;
  // Gives `session` its certificate credentials and, unless the trust
  // verifies nothing, the check of the peer's certificate for `host` (a name
  // or an address literal, IPv6 without brackets) during the handshake, kept
  // in `check`, which must outlive the session. A TLS library error, or 0.
  int Attach(gnutls_session_t session, const std::string& host, PeerCheck& check) const;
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
