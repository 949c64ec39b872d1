// The server's TLS context, tried with real handshakes on loopback.
#include "http/tls_config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "test_certificates.hpp"

namespace {

using ::testing::HasSubstr;

// Starts each test from a valid certificate and key on disk, named in tls_. A test changes the
// fields it is about and then builds a context from the result.
class TlsConfigTest : public ::testing::Test {
 protected:
  // Issuing the server certificate needs ca_ to exist already, so ca_ has to stay declared before
  // server_; members are initialised in order of declaration.
  TlsConfigTest() : ca_("Test CA"), otherCa_("Other CA"), server_(ca_.Issue("server-one")) {
    tls_.certFile = dir_.Write("server.crt", server_.certPem);
    tls_.keyFile = dir_.Write("server.key", server_.keyPem);
    // Nothing is written at this path. It is handed to MakeTlsContext, whose error messages begin
    // with it.
    configPath_ = (dir_.Path() / "web.yml").string();
  }

  // Returns null after recording the failure, since a fatal assertion cannot be used in a function
  // that returns a value. Callers must assert on the pointer before using it.
  std::shared_ptr<boost::asio::ssl::context> MustBuild() {
    auto built = http::MakeTlsContext(tls_, configPath_);
    if (auto* error = std::get_if<sys::Error>(&built)) {
      ADD_FAILURE() << error->text;
      return nullptr;
    }
    return std::get<std::shared_ptr<boost::asio::ssl::context>>(built);
  }

  // A build that unexpectedly succeeds yields "(no error)", so the mismatch can be read in the
  // test output.
  std::string BuildError() {
    auto built = http::MakeTlsContext(tls_, configPath_);
    if (!std::holds_alternative<sys::Error>(built)) return "(no error)";
    return std::get<sys::Error>(built).text;
  }

  // A client that trusts ca_ and presents no certificate; tests add to the copy they get.
  testcert::ClientSide Client() const {
    testcert::ClientSide client;
    client.caPem = ca_.CertPem();
    return client;
  }

  testcert::TempDir dir_;
  testcert::Authority ca_;
  // Issues client certificates that the server is given no reason to accept, as its own roots come
  // from ca_.
  testcert::Authority otherCa_;
  testcert::KeyPair server_;
  http::TlsServerConfig tls_;
  std::string configPath_;
};

// With no versions set by the test and none capped by the client, both ends settle on TLS 1.3.
TEST_F(TlsConfigTest, ServesTheCertificateWithHttp11) {
  auto context = MustBuild();
  ASSERT_NE(context, nullptr);
  auto outcome = testcert::Handshake(*context, Client());
  EXPECT_FALSE(outcome.server) << outcome.server.message();
  EXPECT_TRUE(outcome.served);
  EXPECT_EQ(outcome.serverCommonName, "server-one");
  EXPECT_EQ(outcome.protocol, "TLSv1.3");
  // The client offered h2 first; the server speaks HTTP/1.1 only.
  EXPECT_EQ(outcome.alpn, "http/1.1");
  // The options are bit flags, so each is tested by masking it out of the whole set.
  const long options = SSL_CTX_get_options(context->native_handle());
  EXPECT_NE(options & SSL_OP_NO_RENEGOTIATION, 0);
  EXPECT_NE(options & SSL_OP_NO_COMPRESSION, 0);
}

TEST_F(TlsConfigTest, CertificateWithItsChain) {
  // cert_file holds the leaf first, then the authority; clients that only
  // know the authority's own issuer would need the second one.
  tls_.certFile = dir_.Write("chain.crt", server_.certPem + ca_.CertPem());
  auto context = MustBuild();
  ASSERT_NE(context, nullptr);
  STACK_OF(X509)* chain = nullptr;
  // OpenSSL keeps the leaf apart from the extra chain certificates, so the two certificates in the
  // file give a chain of one. The get0 call lends the list, which must not be freed here.
  ASSERT_EQ(SSL_CTX_get0_chain_certs(context->native_handle(), &chain), 1);
  ASSERT_NE(chain, nullptr);
  EXPECT_EQ(sk_X509_num(chain), 1);
  EXPECT_TRUE(testcert::Handshake(*context, Client()).served);
}

TEST_F(TlsConfigTest, UnusableFilesAreErrorsNamingTheKey) {
  const std::string prefix = "web config " + configPath_ + ": tls_server_config.";
  const std::string stray = dir_.Write("stray.key", testcert::StrayKeyPem());
  const std::string encrypted = dir_.Write("locked.key", testcert::EncryptedKeyPem(server_.keyPem));
  const std::string garbage = dir_.Write("garbage.pem", "not a pem file\n");
  const std::string missing = (dir_.Path() / "missing.crt").string();
  // Each row names one field through a member pointer, the value to put in it and the message
  // expected. The good values of the other fields stay, so the message has to name the field that
  // was spoiled.
  const struct {
    const char* what;
    std::string http::TlsServerConfig::*field;
    std::string value;
    std::string message;
  } cases[] = {
      {"key of another certificate", &http::TlsServerConfig::keyFile, stray,
       "key_file: " + stray + " does not match the certificate in cert_file"},
      {"encrypted key", &http::TlsServerConfig::keyFile, encrypted,
       "key_file: no usable PEM private key in " + encrypted},
      {"certificate as key", &http::TlsServerConfig::keyFile, tls_.certFile,
       "key_file: no usable PEM private key in " + tls_.certFile},
      {"missing certificate", &http::TlsServerConfig::certFile, missing,
       "cert_file: open " + missing + ": no such file or directory"},
      {"not PEM", &http::TlsServerConfig::certFile, garbage,
       "cert_file: no PEM certificate in " + garbage},
      {"key as certificate", &http::TlsServerConfig::certFile, tls_.keyFile,
       "cert_file: no PEM certificate in " + tls_.keyFile},
      {"missing roots", &http::TlsServerConfig::clientCaFile, missing,
       "client_ca_file: open " + missing + ": no such file or directory"},
      {"roots not PEM", &http::TlsServerConfig::clientCaFile, garbage,
       "client_ca_file: no PEM certificate in " + garbage},
  };
  // Kept aside and restored before each row, so that a bad path from one row cannot cause the
  // error of the next.
  const http::TlsServerConfig good = tls_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tls_ = good;
    tls_.*c.field = c.value;
    // The rows about roots also demand verified client certificates, so the configuration really
    // needs the roots file.
    if (c.field == &http::TlsServerConfig::clientCaFile) {
      tls_.clientAuth = http::ClientAuth::kRequireAndVerifyClientCert;
    }
    // Only the start is compared, which leaves room for further detail after the message. The
    // prefix carries the config path and the section.
    EXPECT_THAT(BuildError(), ::testing::StartsWith(prefix + c.message));
  }
}

// Runs fifteen handshakes: five auth types, each with no certificate, one from the configured
// authority and one from a foreign authority. The context is built once per type and shared by its
// three clients.
TEST_F(TlsConfigTest, ClientCertificatesPerAuthType) {
  tls_.clientCaFile = dir_.Write("clients.crt", ca_.CertPem());
  const auto trusted = ca_.Issue("client-trusted");
  const auto untrusted = otherCa_.Issue("client-untrusted");
  enum Presented { kNone, kTrusted, kUntrusted };
  // Each row reads as one policy. An untrusted certificate is served under kNoClientCert, where
  // the server does not ask for it, and under the types that ask without verifying. Under
  // kVerifyClientCertIfGiven it is refused, while presenting none at all is accepted.
  const struct {
    http::ClientAuth type;
    bool servedNone, servedTrusted, servedUntrusted;
  } cases[] = {
      {http::ClientAuth::kNoClientCert, true, true, true},
      {http::ClientAuth::kRequestClientCert, true, true, true},
      {http::ClientAuth::kRequireAnyClientCert, false, true, true},
      {http::ClientAuth::kVerifyClientCertIfGiven, true, true, false},
      {http::ClientAuth::kRequireAndVerifyClientCert, false, true, false},
  };
  for (const auto& c : cases) {
    tls_.clientAuth = c.type;
    auto context = MustBuild();
    ASSERT_NE(context, nullptr);
    for (Presented presented : {kNone, kTrusted, kUntrusted}) {
      SCOPED_TRACE(::testing::Message()
                   << "auth type " << static_cast<int>(c.type) << ", presented " << presented);
      // A new client for each round, so a certificate set in one round is not presented in the
      // next.
      auto client = Client();
      if (presented == kTrusted) client.certPem = trusted.certPem, client.keyPem = trusted.keyPem;
      if (presented == kUntrusted) {
        client.certPem = untrusted.certPem;
        client.keyPem = untrusted.keyPem;
      }
      const bool want = presented == kNone      ? c.servedNone
                        : presented == kTrusted ? c.servedTrusted
                                                : c.servedUntrusted;
      auto outcome = testcert::Handshake(*context, client);
      EXPECT_EQ(outcome.served, want);
      // An empty error code converts to false, so the negation means that the server's handshake
      // succeeded. Checking both ends matters because they can disagree on when a refusal shows.
      EXPECT_EQ(!outcome.server, want) << outcome.server.message();
    }
  }
}

TEST_F(TlsConfigTest, VersionsSuitesAndGroups) {
  // In these rows an empty list or string, a missing maximum or a client maximum of 0 leaves that
  // setting at its default. An empty expected protocol or cipher is not compared.
  const struct {
    const char* what;
    http::TlsVersion minVersion;
    std::optional<http::TlsVersion> maxVersion;
    // These names govern TLS 1.2 and older. One row lists a single 1.2 suite with no maximum
    // version and still expects TLS 1.3. In the preference row the client puts AES128 first and
    // the server AES256, and AES256 must win.
    std::vector<std::string> suites;
    // With only P-384 on the server, a client offering X25519 and P-384 connects, while one
    // offering X25519 alone is refused.
    std::vector<http::Curve> curves;
    int clientMaxVersion;
    std::string clientCiphers, clientGroups;
    bool served;
    std::string protocol, cipher;
  } cases[] = {
      {"client too old",
       http::TlsVersion::kTls13,
       {},
       {},
       {},
       TLS1_2_VERSION,
       "",
       "",
       false,
       "",
       ""},
      {"capped at 1.2",
       http::TlsVersion::kTls12,
       http::TlsVersion::kTls12,
       {},
       {},
       0,
       "",
       "",
       true,
       "TLSv1.2",
       ""},
      {"suite by preference",
       http::TlsVersion::kTls12,
       http::TlsVersion::kTls12,
       {"ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES128-GCM-SHA256"},
       {},
       0,
       "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384",
       "",
       true,
       "TLSv1.2",
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"no common suite",
       http::TlsVersion::kTls12,
       http::TlsVersion::kTls12,
       {"ECDHE-ECDSA-AES256-GCM-SHA384"},
       {},
       0,
       "ECDHE-ECDSA-AES128-GCM-SHA256",
       "",
       false,
       "",
       ""},
      {"suites leave 1.3 alone",
       http::TlsVersion::kTls12,
       {},
       {"ECDHE-ECDSA-AES256-GCM-SHA384"},
       {},
       0,
       "",
       "",
       true,
       "TLSv1.3",
       ""},
      {"common group",
       http::TlsVersion::kTls12,
       {},
       {},
       {http::Curve::kP384},
       0,
       "",
       "X25519:P-384",
       true,
       "TLSv1.3",
       ""},
      {"no common group",
       http::TlsVersion::kTls12,
       {},
       {},
       {http::Curve::kP384},
       0,
       "",
       "X25519",
       false,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row assigns all four fields, so nothing carries over from the row before.
    tls_.minVersion = c.minVersion;
    tls_.maxVersion = c.maxVersion;
    tls_.cipherSuites = c.suites;
    tls_.curvePreferences = c.curves;
    // The context must build even in rows where the handshake fails: having nothing in common with
    // a client is no configuration error.
    auto context = MustBuild();
    ASSERT_NE(context, nullptr);
    auto client = Client();
    client.maxVersion = c.clientMaxVersion;
    client.cipherList = c.clientCiphers;
    client.groups = c.clientGroups;
    auto outcome = testcert::Handshake(*context, client);
    EXPECT_EQ(outcome.served, c.served);
    // Handshake fills in the protocol and cipher only once the client's side has succeeded, so the
    // refused rows have nothing to compare here.
    if (!c.protocol.empty()) {
      EXPECT_EQ(outcome.protocol, c.protocol);
    }
    if (!c.cipher.empty()) {
      EXPECT_EQ(outcome.cipher, c.cipher);
    }
  }
}

}  // namespace
