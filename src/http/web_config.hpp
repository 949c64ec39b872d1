#pragma once

// The web configuration file: how the server protects its own endpoint.
//
// A YAML mapping with three optional sections; an absent or empty section
// turns its feature off, and an empty file serves plain HTTP to anyone:
//
//   tls_server_config:                 # serve HTTPS instead of HTTP
//     cert_file: server.crt            # required: PEM certificate, then its chain
//     key_file: server.key             # required: PEM private key, not encrypted
//     client_auth_type: NoClientCert   # or RequestClientCert, RequireAnyClientCert,
//                                      #    VerifyClientCertIfGiven,
//                                      #    RequireAndVerifyClientCert
//     client_ca_file: ca.crt           # PEM roots that client certificates must
//                                      # chain to; required by the two Verify
//                                      # types, refused with NoClientCert
//     min_version: TLS12               # TLS10, TLS11, TLS12 (default) or TLS13
//     max_version: TLS13               # default: the newest the library offers
//     cipher_suites:                   # IANA names, in order of preference; they
//       - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256   # govern TLS 1.2 and older, while
//                                      # TLS 1.3 always offers the library's suites
//     curve_preferences: [X25519, CurveP256]     # also CurveP384, CurveP521
//   http_server_config:
//     headers:                         # added to every response
//       Strict-Transport-Security: max-age=31536000
//   basic_auth_users:                  # user name: bcrypt hash ($2a$, $2b$, $2y$)
//     alice: $2y$10$...
//
// Relative paths are taken from the directory that holds the file. Every key
// not shown above is refused, at every level, so that a misspelt key cannot
// silently leave the endpoint open. Headers that frame the message or that
// the server sets per response (Content-Length, Transfer-Encoding, Connection,
// Content-Type, Content-Encoding, ...) are refused, as are values with control
// characters.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sys/error.hpp"

namespace http {

// Ordered as the handshake rule checks them.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

enum class Curve { kX25519, kP256, kP384, kP521 };

struct TlsServerConfig {
  // Paths as the server opens them: relative ones already joined to the
  // configuration file's directory.
  std::string certFile;
  std::string keyFile;
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  std::string clientCaFile;  // empty: none given
  TlsVersion minVersion = TlsVersion::kTls12;
  std::optional<TlsVersion> maxVersion;  // empty: the newest available
  // Names as the TLS library spells them, in the file's order; empty: the
  // library's defaults.
  std::vector<std::string> cipherSuites;
  std::vector<Curve> curvePreferences;  // empty: the library's defaults
};

struct WebConfig {
  std::optional<TlsServerConfig> tls;  // empty: plain HTTP
  // Extra response headers, in the file's order, names as written.
  std::vector<std::pair<std::string, std::string>> headers;
  // User name to bcrypt hash; empty: no authentication.
  std::map<std::string, std::string> basicAuthUsers;

  // The other files the configuration names, in a fixed order.
  std::vector<std::string> NamedFiles() const;
};

// Larger files are refused before they are parsed.
inline constexpr std::size_t kWebConfigSizeLimit = 1 << 20;

// Checks `text` as the content of the file at `path` (which error texts name
// and relative paths start from). Errors read like
// `web config /etc/x.yml: unknown key "tls_server_confg"`.
sys::Result<WebConfig> ParseWebConfig(std::string_view text, const std::string& path);

// Reads the file at `path` and checks it as ParseWebConfig does.
sys::Result<WebConfig> LoadWebConfig(const std::string& path);

}  // namespace http
