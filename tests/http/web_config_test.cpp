// Reading and checking the web configuration file.
#include "http/web_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_certificates.hpp"

namespace {

using ::testing::HasSubstr;

// The text is passed to the parser separately, so the tests using this path need no such file on
// disk. The path still matters: relative file names are resolved against its directory, /etc/qe,
// and it appears in every expected error message.
const std::string kPath = "/etc/qe/web.yml";
// Has the exact shape of a bcrypt string: 7 characters of prefix and cost, "$2y$10$", then 53 of
// salt and digest, 60 in all. The refusal cases cut it at these offsets, so a change of length
// would shift what they test.
const std::string kHash = "$2y$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";

// For text that must parse. The failure is recorded with ADD_FAILURE because the ASSERT macros can
// only be used in functions returning void; the caller then goes on with an empty config.
http::WebConfig MustParse(const std::string& text, const std::string& path = kPath) {
  auto parsed = http::ParseWebConfig(text, path);
  if (auto* error = std::get_if<sys::Error>(&parsed)) {
    ADD_FAILURE() << error->text;
    return {};
  }
  return std::get<http::WebConfig>(parsed);
}

// Sets every key at once and uses values that differ from the defaults where there is one, so a
// key that was accepted but not stored would show up in the comparisons.
TEST(WebConfig, EveryKeyIsRead) {
  // The raw string is broken twice to splice in the hash, once bare for alice and once in double
  // quotes for bob. Both spellings must give the same stored value, although the hash is full of
  // dollar signs.
  auto config = MustParse(R"(
tls_server_config:
  cert_file: server.crt
  key_file: /abs/server.key
  client_auth_type: RequireAndVerifyClientCert
  client_ca_file: sub/ca.crt
  min_version: TLS11
  max_version: TLS12
  cipher_suites:
    - TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256
    - TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
  curve_preferences: [X25519, CurveP256, CurveP384, CurveP521]
http_server_config:
  headers:
    Strict-Transport-Security: max-age=31536000
    X-Frame-Options: deny
basic_auth_users:
  alice: )" + kHash + R"(
  bob: ")" + kHash + R"("
)");
  // Stops the test here when the section is absent, since the next line dereferences the optional.
  ASSERT_TRUE(config.tls.has_value());
  const auto& tls = *config.tls;
  // "server.crt" gains the directory of kPath, while the key's absolute path below is kept as
  // written.
  EXPECT_EQ(tls.certFile, "/etc/qe/server.crt");
  EXPECT_EQ(tls.keyFile, "/abs/server.key");
  EXPECT_EQ(tls.clientCaFile, "/etc/qe/sub/ca.crt");
  EXPECT_EQ(tls.clientAuth, http::ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(tls.minVersion, http::TlsVersion::kTls11);
  EXPECT_EQ(tls.maxVersion, http::TlsVersion::kTls12);
  // The file uses the standard TLS_... names, but the config holds OpenSSL's spelling of them, in
  // the order of the list.
  EXPECT_EQ(tls.cipherSuites, (std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256",
                                                        "ECDHE-ECDSA-CHACHA20-POLY1305"}));
  // Order is part of the expectation, as a list of preferences loses its meaning when rearranged.
  EXPECT_EQ(tls.curvePreferences,
            (std::vector<http::Curve>{http::Curve::kX25519, http::Curve::kP256, http::Curve::kP384,
                                      http::Curve::kP521}));
  using Header = std::pair<std::string, std::string>;
  // Headers are compared as a sequence of pairs, so both the order of the file and the case of the
  // names must survive.
  EXPECT_EQ(config.headers, (std::vector<Header>{{"Strict-Transport-Security", "max-age=31536000"},
                                                 {"X-Frame-Options", "deny"}}));
  EXPECT_EQ(config.basicAuthUsers,
            (std::map<std::string, std::string>{{"alice", kHash}, {"bob", kHash}}));
  // The list holds resolved paths, in the order certificate, key, client authority. The web
  // configuration file itself is not among them.
  EXPECT_EQ(config.NamedFiles(), (std::vector<std::string>{"/etc/qe/server.crt", "/abs/server.key",
                                                           "/etc/qe/sub/ca.crt"}));
}

// An empty section has to behave like a missing one. In YAML a key with nothing after it has a
// null value, which the parser must take here although it refuses other values that are not
// mappings.
TEST(WebConfig, AbsentOrEmptySectionsTurnFeaturesOff) {
  // In turn: no text at all, only a comment, null sections, a null mapping one level down, and an
  // explicit empty mapping.
  for (const char* text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users:\n",
                           "http_server_config:\n  headers:\n", "{}"}) {
    SCOPED_TRACE(text);
    auto config = MustParse(text);
    // An absent optional is what stands for "no TLS"; an engaged one with empty paths would be a
    // different result.
    EXPECT_FALSE(config.tls.has_value());
    EXPECT_TRUE(config.headers.empty());
    EXPECT_TRUE(config.basicAuthUsers.empty());
  }
}

// Only the two required keys are given, so each value checked below comes from the parser and not
// from the text.
TEST(WebConfig, DefaultsOfTheTlsSection) {
  auto tls = MustParse("tls_server_config: {cert_file: a.crt, key_file: a.key}").tls;
  ASSERT_TRUE(tls.has_value());
  EXPECT_EQ(tls->clientAuth, http::ClientAuth::kNoClientCert);
  EXPECT_EQ(tls->minVersion, http::TlsVersion::kTls12);
  // No upper bound is recorded as absent, rather than being filled in with some newest version.
  EXPECT_FALSE(tls->maxVersion.has_value());
  // An empty list here means that the file stated no choice of suites; the same goes for the
  // curves.
  EXPECT_TRUE(tls->cipherSuites.empty());
  EXPECT_TRUE(tls->curvePreferences.empty());
}

// Joining is purely textual: "../s.key" next to /etc/qe/web.yml becomes "/etc/qe/../s.key", with
// the dots left in. A relative config path gives relative results, so "conf/web.yml" and "c/s.crt"
// make "conf/c/s.crt".
TEST(WebConfig, RelativePathsStartAtTheFilesDirectory) {
  const std::string tls = "tls_server_config: {cert_file: c/s.crt, key_file: ../s.key}";
  EXPECT_EQ(MustParse(tls, "/etc/qe/web.yml").tls->certFile, "/etc/qe/c/s.crt");
  EXPECT_EQ(MustParse(tls, "/etc/qe/web.yml").tls->keyFile, "/etc/qe/../s.key");
  EXPECT_EQ(MustParse(tls, "conf/web.yml").tls->certFile, "conf/c/s.crt");
  // A file in the working directory: paths stay relative to it.
  EXPECT_EQ(MustParse(tls, "web.yml").tls->certFile, "c/s.crt");
}

// Each mode is parsed with and without client_ca_file, because the key is required, optional or
// refused depending on the mode.
TEST(WebConfig, EachClientAuthType) {
  const struct {
    const char* name;
    http::ClientAuth want;
    // True for the two modes that verify a certificate, which cannot be done without roots to
    // verify against.
    bool needsCa;
  } cases[] = {
      {"NoClientCert", http::ClientAuth::kNoClientCert, false},
      {"RequestClientCert", http::ClientAuth::kRequestClientCert, false},
      {"RequireAnyClientCert", http::ClientAuth::kRequireAnyClientCert, false},
      {"VerifyClientCertIfGiven", http::ClientAuth::kVerifyClientCertIfGiven, true},
      {"RequireAndVerifyClientCert", http::ClientAuth::kRequireAndVerifyClientCert, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends with a newline and uses two-space indentation, so that the CA line can be appended
    // below as one more key of the same section.
    const std::string base = std::string("tls_server_config:\n  cert_file: a.crt\n") +
                             "  key_file: a.key\n  client_auth_type: " + c.name + "\n";
    auto withoutCa = http::ParseWebConfig(base, kPath);
    auto withCa = http::ParseWebConfig(base + "  client_ca_file: ca.crt\n", kPath);
    // Picks the variant that has to parse for this mode: with the CA where one is needed,
    // otherwise without it.
    const auto& accepted = c.needsCa ? withCa : withoutCa;
    ASSERT_TRUE(std::holds_alternative<http::WebConfig>(accepted));
    EXPECT_EQ(std::get<http::WebConfig>(accepted).tls->clientAuth, c.want);
    if (c.needsCa) {
      // The same text minus the CA line must fail, and for that reason, not because of something
      // else in the base text.
      ASSERT_TRUE(std::holds_alternative<sys::Error>(withoutCa));
      EXPECT_THAT(std::get<sys::Error>(withoutCa).text, HasSubstr("client_ca_file: missing"));
    } else if (c.want == http::ClientAuth::kNoClientCert) {
      // Roots that would never be consulted point at a mistake.
      EXPECT_TRUE(std::holds_alternative<sys::Error>(withCa));
    } else {
      // RequestClientCert and RequireAnyClientCert end up here: they work without roots but do not
      // object to them.
      EXPECT_TRUE(std::holds_alternative<http::WebConfig>(withCa));
    }
  }
}

// Each row holds one mistake and the start of the message it must produce. The bcrypt rows vary
// kHash one property at a time: 59 characters instead of 60, an unknown variant "$2x$", a cost of
// 03 where bcrypt starts at 04, and a "!" outside its alphabet at the end.
TEST(WebConfig, RefusedFormsNameTheFileAndTheKey) {
  // A valid section to which rows append a further indented key, so the appended key is the only
  // thing wrong.
  const std::string tls = "tls_server_config:\n  cert_file: a.crt\n  key_file: a.key\n";
  const struct {
    std::string text;
    std::string message;  // what follows "web config /etc/qe/web.yml: "
  } cases[] = {
      // Unknown keys at every level.
      {"tls_server_confg:\n  cert_file: a\n", "unknown key \"tls_server_confg\""},
      {tls + "  cert_fil: b\n", "unknown key \"tls_server_config.cert_fil\""},
      {"http_server_config:\n  header:\n    A: b\n", "unknown key \"http_server_config.header\""},
      // Shapes.
      {"- a\n- b\n", "want a mapping"},
      {"tls_server_config: [a]\n", "tls_server_config: want a mapping"},
      {"tls_server_config:\n  cert_file: [a]\n  key_file: k\n",
       "tls_server_config.cert_file: want a single value"},
      {"basic_auth_users: alice\n", "basic_auth_users: want a mapping"},
      {tls + "  cipher_suites: TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256\n",
       "tls_server_config.cipher_suites: want a list"},
      {"tls_server_config:\n  cert_file: a\n  cert_file: b\n  key_file: k\n",
       "repeated key \"tls_server_config.cert_file\""},
      {"a: 1\n---\nb: 2\n", "more than one YAML document"},
      // YAML syntax, with the place.
      {"tls_server_config:\n  cert_file: [a\n", "yaml: line 3, column 1: "},
      // TLS section.
      {"tls_server_config:\n  key_file: a.key\n", "tls_server_config.cert_file: missing"},
      {"tls_server_config:\n  cert_file: a.crt\n", "tls_server_config.key_file: missing"},
      {"tls_server_config:\n  cert_file: ''\n  key_file: a.key\n",
       "tls_server_config.cert_file: empty path"},
      {tls + "  client_auth_type: RequireClientCert\n",
       "tls_server_config.client_auth_type: unknown value \"RequireClientCert\" (want one of "
       "NoClientCert, RequestClientCert, RequireAnyClientCert, VerifyClientCertIfGiven, "
       "RequireAndVerifyClientCert)"},
      {tls + "  min_version: TLS14\n", "tls_server_config.min_version: unknown value \"TLS14\""},
      {tls + "  max_version: tls12\n", "tls_server_config.max_version: unknown value \"tls12\""},
      {tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "tls_server_config: max_version is older than min_version"},
      {tls + "  cipher_suites: [ECDHE-RSA-AES128-GCM-SHA256]\n",
       "tls_server_config.cipher_suites: unknown cipher suite \"ECDHE-RSA-AES128-GCM-SHA256\""},
      {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n",
       "tls_server_config.cipher_suites: \"TLS_AES_128_GCM_SHA256\" is a TLS 1.3 suite"},
      {tls + "  curve_preferences: [P256]\n",
       "tls_server_config.curve_preferences: unknown value \"P256\""},
      // Headers.
      {"http_server_config:\n  headers:\n    Content-Length: 5\n",
       "http_server_config.headers: header \"Content-Length\" is set by the server itself"},
      {"http_server_config:\n  headers:\n    transfer-encoding: chunked\n",
       "http_server_config.headers: header \"transfer-encoding\" is set by the server itself"},
      {"http_server_config:\n  headers:\n    Content-Type: text/plain\n",
       "http_server_config.headers: header \"Content-Type\" is set by the server itself"},
      {"http_server_config:\n  headers:\n    \"Bad Name\": x\n",
       "http_server_config.headers: \"Bad Name\" is not a header name"},
      {"http_server_config:\n  headers:\n    X-A: \"a\\r\\nSet-Cookie: b\"\n",
       "http_server_config.headers.X-A: value has control characters"},
      {"http_server_config:\n  headers:\n    X-A: \"a\\nb\"\n",
       "http_server_config.headers.X-A: value has control characters"},
      {"http_server_config:\n  headers:\n    X-A: a\n    x-a: b\n",
       "http_server_config.headers: header \"x-a\" given twice"},
      // Users.
      {"basic_auth_users:\n  alice: secret\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $1$abc$0123456789\n", "basic_auth_users.alice: not a bcrypt"},
      {"basic_auth_users:\n  alice: " + kHash.substr(0, 59) + "\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $2x$10$" + kHash.substr(7) + "\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $2b$03$" + kHash.substr(7) + "\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice: $2b$10$" + kHash.substr(7, 52) + "!\n",
       "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  alice:\n", "basic_auth_users.alice: not a bcrypt hash"},
      {"basic_auth_users:\n  \"a:b\": " + kHash + "\n",
       "basic_auth_users: user name \"a:b\" is empty or has a colon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = http::ParseWebConfig(c.text, kPath);
    // Must be fatal, since std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<sys::Error>(parsed));
    const std::string& text = std::get<sys::Error>(parsed).text;
    EXPECT_THAT(text, ::testing::StartsWith("web config /etc/qe/web.yml: " + c.message));
    // Errors stay on one line even when the offending text, such as the value "a\nb", contains a
    // line break.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

// substr(4) drops "$2y$" and keeps "10$" with the rest, so the three hashes differ in the variant
// alone. The stored value must be the hash as given, not one rewritten to a common prefix.
TEST(WebConfig, EveryBcryptVariantIsTaken) {
  for (const char* variant : {"$2a$", "$2b$", "$2y$"}) {
    std::string hash = variant + kHash.substr(4);
    EXPECT_EQ(MustParse("basic_auth_users: {u: '" + hash + "'}").basicAuthUsers.at("u"), hash);
  }
}

TEST(WebConfig, LoadReadsTheFileAndReportsAMissingOne) {
  testcert::TempDir dir;
  // Neither s.crt nor s.key is written, yet the load below succeeds: loading resolves the names
  // without needing the files to be there.
  std::string path = dir.Write("web.yml", "tls_server_config: {cert_file: s.crt, key_file: s.key}");
  auto loaded = http::LoadWebConfig(path);
  ASSERT_TRUE(std::holds_alternative<http::WebConfig>(loaded));
  EXPECT_EQ(std::get<http::WebConfig>(loaded).tls->certFile, (dir.Path() / "s.crt").string());

  const std::string missing = (dir.Path() / "none.yml").string();
  auto failed = http::LoadWebConfig(missing);
  ASSERT_TRUE(std::holds_alternative<sys::Error>(failed));
  // The path appears twice on purpose: once in the prefix shared by all errors of this module and
  // once in the text of the failed open.
  EXPECT_EQ(std::get<sys::Error>(failed).text,
            "web config " + missing + ": open " + missing + ": no such file or directory");

  // One byte over the limit. Filled with '#', the file is a single YAML comment and would
  // otherwise parse as an empty config, so its size is the only ground for refusing it.
  std::string huge = dir.Write("huge.yml", std::string(http::kWebConfigSizeLimit + 1, '#'));
  auto tooLarge = http::LoadWebConfig(huge);
  ASSERT_TRUE(std::holds_alternative<sys::Error>(tooLarge));
  EXPECT_THAT(std::get<sys::Error>(tooLarge).text, HasSubstr("larger than 1048576 bytes"));
}

// A parser that recursed once per bracket without a bound could exhaust the stack on this input
// and take the whole process down. An ordinary error with the usual prefix is expected instead;
// its exact wording is left open.
TEST(WebConfig, DeepNestingIsAnErrorNotACrash) {
  std::string text = "a: " + std::string(100000, '[');
  auto parsed = http::ParseWebConfig(text, kPath);
  ASSERT_TRUE(std::holds_alternative<sys::Error>(parsed));
  EXPECT_THAT(std::get<sys::Error>(parsed).text, HasSubstr("web config /etc/qe/web.yml: yaml:"));
}

}  // namespace
