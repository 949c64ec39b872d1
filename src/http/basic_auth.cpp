#include "http/basic_auth.hpp"

#include <crypt.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <boost/beast/core/string.hpp>

namespace http {
namespace {

// Longer credentials are refused without decoding them.
constexpr std::size_t kCredentialsLimit = 4096;

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Standard base64 with padding, nothing else: the library decoder alone
// would let blanks and a wrong length through.
std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > kCredentialsLimit) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(padding), IsBase64Char)) {
    return std::nullopt;
  }
  std::string decoded(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                               reinterpret_cast<const unsigned char*>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0 || static_cast<std::size_t>(length) != decoded.size()) return std::nullopt;
  decoded.resize(decoded.size() - padding);
  return decoded;
}

std::optional<PasswordCache::Digest> Sha256(std::string_view data) {
  PasswordCache::Digest digest;
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

// The cost most of the users' hashes carry ("$2b$10$..." has cost "10"), so
// that checking an unknown user takes as long as checking a known one.
std::string UsualCost(const std::map<std::string, std::string>& users) {
  std::map<std::string, int> counts;
  for (const auto& [user, hash] : users) {
    if (hash.size() >= 7) ++counts[hash.substr(4, 2)];
  }
  std::string cost = "10";
  int best = 0;
  for (const auto& [candidate, count] : counts) {
    if (count > best) {
      cost = candidate;
      best = count;
    }
  }
  return cost;
}

}  // namespace

std::string PasswordCache::Key(const std::string& user, const std::string& hash) {
  std::string key;
  key.reserve(user.size() + 1 + hash.size());
  key.append(user).push_back('\0');
  key.append(hash);
  return key;
}

bool PasswordCache::Holds(const std::string& user, const std::string& hash,
                          const Digest& digest) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(Key(user, hash));
  return it != entries_.end() &&
         CRYPTO_memcmp(it->second.data(), digest.data(), digest.size()) == 0;
}

void PasswordCache::Remember(const std::string& user, const std::string& hash,
                             const Digest& digest) {
  std::string key = Key(user, hash);
  std::lock_guard lock(mutex_);
  if (capacity_ == 0) return;
  if (entries_.size() >= capacity_ && entries_.find(key) == entries_.end()) {
    // Entries of users dropped from the configuration linger until here; any
    // one may go, since a forgotten password only costs one more bcrypt check.
    entries_.erase(entries_.begin());
  }
  entries_[std::move(key)] = digest;
}

BasicAuth::BasicAuth(std::map<std::string, std::string> users, std::shared_ptr<PasswordCache> cache)
    : users_(std::move(users)), cache_(std::move(cache)) {
  // Any valid salt will do; the stand-in never matches, it only costs time.
  standInHash_ =
      "$2b$" + UsualCost(users_) + "$" + "abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
}

std::optional<BasicAuth::Credentials> BasicAuth::Decode(std::string_view authorization) {
  constexpr std::string_view kScheme = "basic";
  if (authorization.size() <= kScheme.size() ||
      !boost::beast::iequals(authorization.substr(0, kScheme.size()), kScheme) ||
      authorization[kScheme.size()] != ' ') {
    return std::nullopt;
  }
  std::string_view token = authorization.substr(kScheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  auto credentials = DecodeBase64(token);
  if (!credentials) return std::nullopt;
  auto colon = credentials->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return Credentials{credentials->substr(0, colon), credentials->substr(colon + 1)};
}

bool BasicAuth::Allows(std::string_view authorization) const {
  if (Open()) return true;
  auto credentials = Decode(authorization);
  return credentials && Verify(credentials->user, credentials->password);
}

std::optional<bool> BasicAuth::AllowsWithoutHashing(std::string_view authorization) const {
  if (Open()) return true;
  auto credentials = Decode(authorization);
  if (!credentials) return false;
  auto it = users_.find(credentials->user);
  auto digest = Sha256(credentials->password);
  if (it != users_.end() && digest && cache_ &&
      cache_->Holds(credentials->user, it->second, *digest)) {
    return true;
  }
  return std::nullopt;
}

bool BasicAuth::Verify(const std::string& user, std::string_view password) const {
  // bcrypt reads the password up to its first NUL byte, so one with a NUL
  // would match the hash of its shorter prefix.
  if (password.find('\0') != std::string_view::npos) return false;
  auto it = users_.find(user);
  const bool known = it != users_.end();
  const std::string& hash = known ? it->second : standInHash_;
  auto digest = Sha256(password);
  if (!digest) return false;
  if (known && cache_ && cache_->Holds(user, hash, *digest)) return true;
  const bool matches = BcryptMatches(password, hash);
  if (!known || !matches) return false;
  if (cache_) cache_->Remember(user, hash, *digest);
  return true;
}

bool BasicAuth::BcryptMatches(std::string_view password, const std::string& hash) const {
  hashChecks_.fetch_add(1, std::memory_order_relaxed);
  // Large (tens of kilobytes), and zeroed before first use as crypt_r asks.
  auto work = std::make_unique<crypt_data>();
  std::string key(password);
  const char* result = crypt_r(key.c_str(), hash.c_str(), work.get());
  OPENSSL_cleanse(key.data(), key.size());
  bool matches = result != nullptr && std::char_traits<char>::length(result) == hash.size() &&
                 CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(work.get(), sizeof(crypt_data));
  return matches;
}

}  // namespace http
