#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace http {

// Passwords that recently passed the bcrypt check, so that a client sending
// the same credentials on every request pays bcrypt's cost once. An entry is
// keyed by user and stored hash, and holds the SHA-256 digest of the password
// that matched; a changed hash therefore never matches an old entry. It may be
// shared by the checkers built from successive versions of one configuration.
// Thread-safe.
class PasswordCache {
 public:
  using Digest = std::array<unsigned char, 32>;

  explicit PasswordCache(std::size_t capacity = 1024) : capacity_(capacity) {}

  // True when `digest` is the one remembered for (user, hash); compared in
  // constant time.
  bool Holds(const std::string& user, const std::string& hash, const Digest& digest) const;
  void Remember(const std::string& user, const std::string& hash, const Digest& digest);

 private:
  static std::string Key(const std::string& user, const std::string& hash);

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Digest> entries_;
};

// Checks the credentials of an "Authorization: Basic ..." request header
// against a set of users and their bcrypt hashes. Thread-safe; a check that
// misses the cache runs bcrypt and takes as long as the hash's cost says, so
// callers keep it off threads that serve other connections' I/O.
class BasicAuth {
 public:
  // `users` maps user names to bcrypt hashes ("$2a$", "$2b$" or "$2y$").
  explicit BasicAuth(std::map<std::string, std::string> users,
                     std::shared_ptr<PasswordCache> cache = std::make_shared<PasswordCache>());

  // True when no users are configured: every request is let through.
  bool Open() const { return users_.empty(); }

  // True when `authorization` (the header's value, empty when absent) names a
  // configured user with the right password, or when Open. A wrong password
  // and an unknown user take the same time: an unknown user is checked
  // against a stand-in hash of the usual cost.
  bool Allows(std::string_view authorization) const;

  // What Allows would answer when that needs no bcrypt run: true when Open
  // or when the password is the one remembered for a configured user, false
  // when the header is absent or not well-formed Basic credentials. Empty
  // otherwise (a password not remembered, an unknown user alike): only
  // Allows can tell then.
  std::optional<bool> AllowsWithoutHashing(std::string_view authorization) const;

  // How many bcrypt checks ran, cache hits excluded.
  std::uint64_t HashChecks() const { return hashChecks_.load(std::memory_order_relaxed); }

 private:
  struct Credentials {
    std::string user;
    std::string password;
  };
  static std::optional<Credentials> Decode(std::string_view authorization);
  bool Verify(const std::string& user, std::string_view password) const;
  bool BcryptMatches(std::string_view password, const std::string& hash) const;

  std::map<std::string, std::string> users_;
  std::shared_ptr<PasswordCache> cache_;
  std::string standInHash_;
  mutable std::atomic<std::uint64_t> hashChecks_{0};
};

}  // namespace http
