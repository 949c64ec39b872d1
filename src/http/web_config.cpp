/*
 * Reads the YAML web configuration into a WebConfig and rejects whatever it does not fully
 * understand. LoadWebConfig fetches the file under a size limit and passes its text to
 * ParseWebConfig, which runs ReadDocument through the strict YAML reader; that hands each
 * top-level section to its own function. The section readers call Refuse at the first fault and
 * rely on it not returning. Rules that span several TLS keys are checked after the whole section
 * is read, because keys may come in any order.
 */
#include "http/web_config.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>
#include <boost/beast/core/string.hpp>

#include "strict_yaml/reader.hpp"
#include "sys/bounded_file.hpp"

namespace http {
namespace {

using strict_yaml::ForEachEntry;
using strict_yaml::Join;
using strict_yaml::Path;
using strict_yaml::Refuse;
using strict_yaml::RefuseUnknownKey;
using strict_yaml::Scalar;
using strict_yaml::ScalarList;

// Ties a spelling used in the configuration file to its enumerator. Lookups are exact and
// case-sensitive, and a table's order is the order in which error messages list the choices.
template <typename T>
struct Named {
  std::string_view name;
  T value;
};

constexpr std::array<Named<ClientAuth>, 5> kClientAuths{{
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
}};

constexpr std::array<Named<TlsVersion>, 4> kVersions{{
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
}};

// These spellings are for the configuration file alone; GroupName in the TLS builder maps the
// values to the library's own names.
constexpr std::array<Named<Curve>, 4> kCurves{{
    {"X25519", Curve::kX25519},
    {"CurveP256", Curve::kP256},
    {"CurveP384", Curve::kP384},
    {"CurveP521", Curve::kP521},
}};

// Headers that frame the message or that the server sets for each response
// itself; a fixed value would corrupt or contradict them.
constexpr std::array<std::string_view, 10> kReservedHeaders{
    "Content-Length", "Transfer-Encoding", "Connection",       "Keep-Alive",   "Upgrade", "TE",
    "Trailer",        "Proxy-Connection",  "Content-Encoding", "Content-Type",
};

// Returns the value whose name matches. The list of choices is put together just for the error:
// "TLS1.2" is refused with "want one of TLS10, TLS11, TLS12, TLS13".
template <typename T, std::size_t N>
T PickNamed(const std::array<Named<T>, N>& table, const std::string& value,
            const std::string& key) {
  for (const auto& entry : table) {
    if (entry.name == value) return entry.value;
  }
  std::string choices;
  for (const auto& entry : table) {
    if (!choices.empty()) choices += ", ";
    choices += entry.name;
  }
  // Nothing is returned past this point, so Refuse must leave by exception.
  Refuse(fmt::format("{}: unknown value \"{}\" (want one of {})", key, value, choices));
}

// Translates a standard suite name to the library's own, which SSL_CTX_set_cipher_list expects:
// TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 becomes ECDHE-RSA-AES128-GCM-SHA256. The library answers
// "(NONE)" for a name it does not know.
std::string CipherSuiteName(const std::string& iana, const std::string& key) {
  const char* name = OPENSSL_cipher_name(iana.c_str());
  if (name == nullptr || std::string_view(name) == "(NONE)") {
    Refuse(fmt::format("{}: unknown cipher suite \"{}\"", key, iana));
  }
  // TLS 1.3 suites keep their IANA names in the library and are chosen by it.
  if (iana == name) {
    Refuse(fmt::format("{}: \"{}\" is a TLS 1.3 suite; TLS 1.3 always uses its own suites", key,
                       iana));
  }
  return name;
}

TlsServerConfig ReadTls(const YAML::Node& node, const std::filesystem::path& baseDir) {
  const std::string where = "tls_server_config";
  TlsServerConfig tls;
  ForEachEntry(node, where, [&](const std::string& key, const YAML::Node& value) {
    const std::string at = Join(where, key);
    if (key == "cert_file" || key == "key_file" || key == "client_ca_file") {
      // A key written without a value counts as absent and leaves the default in place. For the
      // certificate and key that means the checks after the loop still report them missing.
      if (value.IsNull()) return;
      std::string path = Path(value, at, baseDir);
      (key == "cert_file"  ? tls.certFile
       : key == "key_file" ? tls.keyFile
                           : tls.clientCaFile) = std::move(path);
    } else if (key == "client_auth_type") {
      if (value.IsNull()) return;
      tls.clientAuth = PickNamed(kClientAuths, Scalar(value, at), at);
    } else if (key == "min_version") {
      if (!value.IsNull()) tls.minVersion = PickNamed(kVersions, Scalar(value, at), at);
    } else if (key == "max_version") {
      if (!value.IsNull()) tls.maxVersion = PickNamed(kVersions, Scalar(value, at), at);
    } else if (key == "cipher_suites") {
      for (const auto& suite : ScalarList(value, at)) {
        tls.cipherSuites.push_back(CipherSuiteName(suite, at));
      }
    } else if (key == "curve_preferences") {
      for (const auto& curve : ScalarList(value, at)) {
        tls.curvePreferences.push_back(PickNamed(kCurves, curve, at));
      }
    } else {
      RefuseUnknownKey(where, key);
    }
  });
  if (tls.certFile.empty()) Refuse(where + ".cert_file: missing");
  if (tls.keyFile.empty()) Refuse(where + ".key_file: missing");
  // Relies on TlsVersion's enumerators running from oldest to newest. Equal bounds are allowed and
  // pin the server to one version.
  if (tls.maxVersion && *tls.maxVersion < tls.minVersion) {
    Refuse(where + ": max_version is older than min_version");
  }
  // Verifying needs authorities to check against; without them no client's chain could be
  // accepted. The two types that take a certificate unverified may omit the file.
  const bool verifies = tls.clientAuth == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.clientAuth == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && tls.clientCaFile.empty()) {
    Refuse(where + ".client_ca_file: missing, and client_auth_type verifies client certificates");
  }
  // With NoClientCert the file would have no effect, so naming it is treated as a contradiction
  // rather than ignored.
  if (tls.clientAuth == ClientAuth::kNoClientCert && !tls.clientCaFile.empty()) {
    Refuse(where + ".client_ca_file: given, and client_auth_type is NoClientCert");
  }
  return tls;
}

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: "A" is 0x41 and becomes 0x61. The neighbours
  // stay outside the range, as "@" becomes 0x60 and "[" becomes 0x7b.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Visible characters, bytes from 0x80 up, and spaces or tabs between them.
bool IsFieldValue(std::string_view value) {
  // The unsigned type matters: as signed characters, bytes from 0x80 up would be negative and fail
  // the test for control characters. Carriage return and line feed are refused, so a value cannot
  // break out of its header line.
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Must precede the last test, because front() and back() need at least one character.
  if (value.empty()) return true;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  return !blank(value.front()) && !blank(value.back());
}

void ReadHttpServer(const YAML::Node& node, WebConfig& config) {
  const std::string where = "http_server_config";
  ForEachEntry(node, where, [&](const std::string& key, const YAML::Node& value) {
    if (key != "headers") RefuseUnknownKey(where, key);
    if (value.IsNull()) return;
    const std::string at = Join(where, key);
    // Names accepted so far, kept to find duplicates. They are compared without regard to case, as
    // header names are, so "X-Frame" and "x-frame" collide even though the YAML keys differ.
    std::vector<std::string> names;
    ForEachEntry(value, at, [&](const std::string& name, const YAML::Node& headerValue) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return IsTokenChar(static_cast<unsigned char>(c));
          })) {
        Refuse(fmt::format("{}: \"{}\" is not a header name", at, name));
      }
      for (auto reserved : kReservedHeaders) {
        if (boost::beast::iequals(name, reserved)) {
          Refuse(fmt::format("{}: header \"{}\" is set by the server itself", at, name));
        }
      }
      for (const auto& earlier : names) {
        if (boost::beast::iequals(name, earlier)) {
          Refuse(fmt::format("{}: header \"{}\" given twice", at, name));
        }
      }
      // A header without a value is allowed and is stored with empty text.
      std::string text = headerValue.IsNull() ? "" : Scalar(headerValue, at + "." + name);
      if (!IsFieldValue(text)) {
        Refuse(fmt::format("{}.{}: value has control characters or surrounding blanks", at, name));
      }
      names.push_back(name);
      config.headers.emplace_back(name, std::move(text));
    });
  });
}

// Checks the form alone, so a malformed entry is reported when the configuration is read and not
// at a user's first login. The length test comes first and makes the fixed positions below valid:
// 4 + 2 + 1 + 22 + 31 = 60.
bool IsBcryptHash(std::string_view hash) {
  // "$2b$" + two-digit cost + "$" + 22 characters of salt + 31 of digest.
  if (hash.size() != 60) return false;
  if (hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  // The cost is the base-2 logarithm of the rounds, and bcrypt defines it from 4 to 31: "12" means
  // 4096 rounds.
  if (cost < 4 || cost > 31) return false;
  // The 53 characters after the seven-character prefix use bcrypt's own base64 alphabet, which has
  // "." and "/" but neither "+" nor "=".
  for (unsigned char c : hash.substr(7)) {
    bool alnum = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    if (!alnum && c != '.' && c != '/') return false;
  }
  return true;
}

void ReadUsers(const YAML::Node& node, WebConfig& config) {
  const std::string where = "basic_auth_users";
  ForEachEntry(node, where, [&](const std::string& user, const YAML::Node& value) {
    const std::string at = Join(where, user);
    // The credentials carry the user name before the first colon.
    if (user.empty() || user.find(':') != std::string::npos) {
      Refuse(fmt::format("{}: user name \"{}\" is empty or has a colon", where, user));
    }
    // A user without a value gets an empty hash, which fails the length test, so no account can
    // exist without a password hash. The error names the user and leaves the hash out.
    std::string hash = value.IsNull() ? "" : Scalar(value, at);
    if (!IsBcryptHash(hash)) Refuse(at + ": not a bcrypt hash ($2a$, $2b$ or $2y$)");
    config.basicAuthUsers.emplace(user, std::move(hash));
  });
}

// An empty document is valid and gives a default configuration, and a section without a value
// counts as absent.
WebConfig ReadDocument(const std::vector<YAML::Node>& documents, const std::string& path) {
  if (documents.size() > 1) Refuse("more than one YAML document");
  WebConfig config;
  if (documents.empty() || documents.front().IsNull()) return config;
  // File names in the TLS section are read with this directory as their base: "/etc/web.yml" gives
  // "/etc", and a bare "web.yml" gives an empty path.
  const std::filesystem::path baseDir = std::filesystem::path(path).parent_path();
  ForEachEntry(documents.front(), "", [&](const std::string& key, const YAML::Node& value) {
    if (key == "tls_server_config") {
      if (!value.IsNull()) config.tls = ReadTls(value, baseDir);
    } else if (key == "http_server_config") {
      if (!value.IsNull()) ReadHttpServer(value, config);
    } else if (key == "basic_auth_users") {
      if (!value.IsNull()) ReadUsers(value, config);
    } else {
      RefuseUnknownKey("", key);
    }
  });
  return config;
}

}  // namespace

// Lists the files the TLS settings depend on, or none without TLS. ReadTls refuses an empty
// certificate or key name, so just the optional authority file needs a test.
std::vector<std::string> WebConfig::NamedFiles() const {
  std::vector<std::string> files;
  if (!tls) return files;
  files.push_back(tls->certFile);
  files.push_back(tls->keyFile);
  if (!tls->clientCaFile.empty()) files.push_back(tls->clientCaFile);
  return files;
}

// Opens no file: `path` serves for the error prefix and as the base for file names inside `text`.
sys::Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& path) {
  return strict_yaml::ReadText<WebConfig>(
      text, "web config " + path + ": ",
      [&](std::vector<YAML::Node>& documents) { return ReadDocument(documents, path); });
}

sys::Result<WebConfig> LoadWebConfig(const std::string& path) {
  auto text = sys::ReadBoundedFile(path, kWebConfigSizeLimit);
  if (auto* error = std::get_if<sys::Error>(&text)) {
    // Adds the prefix ParseWebConfig uses, so read and parse errors look alike. Parse errors
    // already carry it and are returned unchanged below.
    return sys::Error{"web config " + path + ": " + error->text};
  }
  return ParseWebConfig(std::get<std::string>(text), path);
}

}  // namespace http
