// The server serving connections with the web configuration: TLS,
// credentials on every path, configured headers, and what happens to a
// connection the configuration cannot serve.
#include <crypt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/write.hpp>

#include "loopback.hpp"
#include "test_certificates.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Cost 4 is the lowest bcrypt allows and keeps the tests quick; every step up doubles the work.
// With no random bytes passed in, the library draws the salt itself, so two calls with one
// password give different strings.
std::string Bcrypt(const std::string& password, unsigned long cost = 4) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2y$", cost, nullptr, 0, salt, sizeof(salt)), nullptr);
  // Kept on the heap because crypt_data is large. make_unique also zeroes it, which crypt_r wants
  // before first use. The hash points into this object and is copied into the returned string
  // before the object goes.
  auto work = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, work.get());
  EXPECT_NE(hash, nullptr);
  return hash;
}

// Returns a complete header line with its CRLF, ready to be placed in a raw request.
std::string Basic(const std::string& userAndPassword) {
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a NUL. The 16 bytes
  // of "alice:wonderland" need 4 * 6 + 1 = 25; the count returned, 24, leaves the NUL out, and the
  // resize cuts it off.
  std::string out(4 * ((userAndPassword.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(userAndPassword.data()),
                          static_cast<int>(userAndPassword.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Authorization: Basic " + out + "\r\n";
}

// A client that speaks HTTP/1.1 over TLS, trusting one authority.
class TlsClient {
 public:
  // A failed connect throws, as the port is expected to be open, but a failed handshake is only
  // stored, because some tests want it. Check HandshakeError() before relying on the connection.
  TlsClient(std::uint16_t port, const std::string& caPem, const testcert::KeyPair* own = nullptr)
      : context_(MakeContext(caPem, own)), stream_(io_, context_) {
    stream_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    stream_.handshake(ssl::stream_base::client, handshake_);
  }

  const beast::error_code& HandshakeError() const { return handshake_; }

  // Tells which certificate the server presented, and so which version of the files a connection
  // was set up with. Empty when there is no certificate or it has no common name.
  std::string PeerCommonName() {
    std::string name(256, '\0');
    // The get1 form hands over a reference, which X509_free below must give back.
    X509* peer = SSL_get1_peer_certificate(stream_.native_handle());
    if (peer == nullptr) return "";
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name.data(),
                                      static_cast<int>(name.size()));
    X509_free(peer);
    // The call returns the length without the NUL, or -1 when the name is absent; the negative
    // case must not reach the cast.
    name.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return name;
  }

  // The reply, or status 0 when the connection ended without one.
  loopback::Reply Request(const std::string& target, const std::string& extraHeaders = "") {
    beast::error_code ec;
    // No Connection header is sent, so HTTP/1.1 keeps the connection open and Request can be
    // called again on the same TLS session.
    const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n";
    asio::write(stream_, asio::buffer(raw), ec);
    loopback::Reply reply;
    if (ec) return reply;
    bhttp::response_parser<bhttp::string_body> parser;
    bhttp::read(stream_, buffer_, parser, ec);
    if (ec) return reply;
    reply.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      std::string name(field.name_string());
      // Names are stored in lower case, so tests look them up as "strict-transport-security"
      // whatever case the server sent. The cast to unsigned char is needed because tolower is
      // undefined for negative values.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[name] = std::string(field.value());
    }
    reply.body = parser.get().body();
    return reply;
  }

 private:
  // A stream takes its settings from the context when it is made.
  static ssl::context MakeContext(const std::string& caPem, const testcert::KeyPair* own) {
    ssl::context context(ssl::context::tls_client);
    context.add_certificate_authority(asio::buffer(caPem));
    // Without this a client context accepts any certificate, and a successful handshake would say
    // nothing about the authority.
    context.set_verify_mode(ssl::verify_peer);
    // A client certificate is offered only when the test supplies one; otherwise the client stays
    // anonymous.
    if (own != nullptr) {
      context.use_certificate_chain(asio::buffer(own->certPem));
      context.use_private_key(asio::buffer(own->keyPem), ssl::context::pem);
    }
    return context;
  }

  asio::io_context io_;
  // Must be declared before stream_, which is built from it; members are initialised in order of
  // declaration.
  ssl::context context_;
  ssl::stream<tcp::socket> stream_;
  // Kept between requests, because a read may take in bytes beyond the end of the current
  // response.
  beast::flat_buffer buffer_;
  beast::error_code handshake_;
};

// Holds a temporary directory with the certificate files and web.yml, and the server reading them.
// The constructor prepares the certificates, and a test then calls Start with the configuration
// text. Files can be rewritten while the server runs.
class WebServingTest : public ::testing::Test {
 protected:
  WebServingTest() : ca_("Serving CA") {
    InstallServerCertificate("first");
    dir_.Write("ca.crt", ca_.CertPem());
  }

  // Overwrites the same two file names with a fresh certificate and key. Tests call it while the
  // server runs to act out a renewal; `name` becomes the common name that tells the certificates
  // apart.
  void InstallServerCertificate(const std::string& name) {
    auto pair = ca_.Issue(name);
    dir_.Write("server.crt", pair.certPem);
    dir_.Write("server.key", pair.keyPem);
  }

  // A server whose web configuration file holds `config`; handlers count
  // the requests that reach them.
  void Start(const std::string& config, http::ServerOptions options = {}) {
    path_ = dir_.Write("web.yml", config);
    // Takes the lock because notes can arrive from a server thread while the test reads them.
    source_ = std::make_shared<http::WebConfigSource>(path_, [this](std::string_view text) {
      std::lock_guard lock(notesMutex_);
      notes_.emplace_back(text);
    });
    // Resolves the configuration once before serving, so a mistake in a test's own text is
    // reported with its message instead of as a refused connection later.
    auto first = source_->ForConnection();
    ASSERT_FALSE(std::holds_alternative<sys::Error>(first)) << std::get<sys::Error>(first).text;
    http::ServeMux mux;
    // One route answers from the worker pool and the other directly, so the tests cover both kinds
    // of handler.
    mux.HandleAsync("/metrics",
                    loopback::OnPool(loopback::TestWorkers(), [this](const http::Request&) {
                      ++reached_;
                      return http::Response{200, {}, "metrics"};
                    }));
    // "/" also receives the paths that no other route takes, which is why the 404 is produced here
    // and still counts as a request that reached a handler.
    mux.Handle("/", [this](const http::Request& request) {
      ++reached_;
      if (request.path != "/") return http::Response{404, {}, "404 page not found\n"};
      return http::Response{200, {}, loopback::kLanding};
    });
    server_ = std::make_unique<loopback::RunningServer>(std::move(mux), options, source_);
  }

  std::vector<std::string> Notes() {
    std::lock_guard lock(notesMutex_);
    return notes_;
  }

  testcert::TempDir dir_;
  testcert::Authority ca_;
  std::string path_;
  std::shared_ptr<http::WebConfigSource> source_;
  std::unique_ptr<loopback::RunningServer> server_;
  // Atomic because the /metrics handler runs on a worker thread while the test reads the count.
  std::atomic<int> reached_ = 0;
  std::mutex notesMutex_;
  std::vector<std::string> notes_;
};

// The relative names resolve to the temporary directory, since Start writes web.yml next to the
// certificates.
const std::string kTls =
    "tls_server_config: {cert_file: server.crt, key_file: server.key}\n"
    "http_server_config: {headers: {Strict-Transport-Security: max-age=31536000}}\n";

TEST_F(WebServingTest, TlsServesEveryRouteWithOneHandshakePerConnection) {
  Start(kTls);
  {
    TlsClient client(server_->Port(), ca_.CertPem());
    ASSERT_FALSE(client.HandshakeError()) << client.HandshakeError().message();
    EXPECT_EQ(client.PeerCommonName(), "first");
    // Four requests on one connection, with /metrics repeated and one unknown path: configured
    // headers belong on the 404 as well.
    for (const char* target : {"/", "/metrics", "/metrics", "/missing"}) {
      SCOPED_TRACE(target);
      auto reply = client.Request(target);
      EXPECT_EQ(reply.status, std::string(target) == "/missing" ? 404 : 200);
      EXPECT_EQ(reply.headers["strict-transport-security"], "max-age=31536000");
    }
    // Four replies but one handshake; the second client below brings the count to 2.
    EXPECT_EQ(server_->TlsHandshakes(), 1u);
  }
  TlsClient again(server_->Port(), ca_.CertPem());
  EXPECT_EQ(again.Request("/").status, 200);
  EXPECT_EQ(server_->TlsHandshakes(), 2u);
}

TEST_F(WebServingTest, CredentialsGuardEveryPathWithoutReachingTheHandler) {
  http::ServerOptions options;
  // Quotes inside the realm have to be escaped with backslashes in the WWW-Authenticate header, or
  // the quoted string would end early.
  options.realm = "test \"realm\"";
  Start("basic_auth_users: {alice: " + Bcrypt("wonderland") + "}\n" +
            "http_server_config: {headers: {X-Frame-Options: deny}}\n",
        options);
  // Covers a missing header, a wrong password, an unknown user and another scheme. /missing
  // without credentials gives 401, not 404, so a stranger cannot learn which paths exist.
  const struct {
    std::string target;
    std::string credentials;
    int status;
  } cases[] = {
      {"/", "", 401},
      {"/metrics", "", 401},
      {"/missing", "", 401},
      {"/metrics", Basic("alice:wonderlanD"), 401},
      {"/metrics", Basic("mallory:wonderland"), 401},
      {"/", "Authorization: Bearer x\r\n", 401},
      {"/", Basic("alice:wonderland"), 200},
      {"/metrics", Basic("alice:wonderland"), 200},
      {"/missing", Basic("alice:wonderland"), 404},
  };
  // One connection throughout: a refusal leaves it open for the next try.
  loopback::Client client(server_->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.credentials);
    // Taken before each request, so that the count can be compared on its own for every row.
    const int before = reached_;
    auto reply = client.Request("GET", c.target, c.credentials);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers["x-frame-options"], "deny");
    if (c.status == 401) {
      EXPECT_EQ(reply.headers["www-authenticate"], "Basic realm=\"test \\\"realm\\\"\"");
      EXPECT_EQ(reply.body, "401 Unauthorized");
      EXPECT_EQ(reached_, before);
    } else {
      EXPECT_EQ(reached_, before + 1);
    }
  }
}

TEST_F(WebServingTest, CredentialChecksBeyondTheBoundGet503) {
  http::ServerOptions options;
  // With room for one check, the request that gets it is verified and refused with 401 for its
  // wrong password, and the other is turned away with 503 unchecked.
  options.maxCredentialChecks = 1;
  // Long enough (about a second) that two checks sent together overlap.
  Start("basic_auth_users: {alice: " + Bcrypt("wonderland", 14) + "}\n", options);
  loopback::Client first(server_->Port());
  loopback::Client second(server_->Port());
  // Both requests go out before either reply is read; reading in between would let the first check
  // finish and free its place.
  first.SendRequest("GET", "/", Basic("alice:guess1"));
  second.SendRequest("GET", "/", Basic("alice:guess2"));
  std::vector<int> statuses{first.Read().status, second.Read().status};
  // Either connection may win the one place, so the statuses are compared without regard to order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{401, 503}));
}

TEST_F(WebServingTest, ClientThatFailsTheHandshakeLeavesTheServerServing) {
  http::ServerOptions options;
  // Short, so that the silent client below is dropped soon and the test does not wait for a
  // production-sized timeout.
  options.handshakeTimeout = std::chrono::milliseconds(200);
  Start(
      "tls_server_config: {cert_file: server.crt, key_file: server.key,"
      " client_auth_type: RequireAndVerifyClientCert, client_ca_file: ca.crt}\n",
      options);
  {
    // Plain HTTP to the TLS port gets no HTTP answer.
    loopback::Client plain(server_->Port());
    plain.SendRequest("GET", "/");
    EXPECT_TRUE(plain.PeerClosed());
  }
  {
    // A client that says nothing is let go when the handshake's time is up.
    loopback::Client silent(server_->Port());
    EXPECT_TRUE(silent.PeerClosed());
  }
  {
    TlsClient anonymous(server_->Port(), ca_.CertPem());
    // With TLS 1.3 the refusal of a missing certificate comes after the
    // client's side of the handshake is done.
    EXPECT_TRUE(anonymous.HandshakeError() || anonymous.Request("/").status == 0);
  }
  // Issued by the same authority that client_ca_file names, so this client passes verification.
  // Its 200 shows that the three failed connections before it did not stop the server.
  const auto own = ca_.Issue("client");
  TlsClient trusted(server_->Port(), ca_.CertPem(), &own);
  ASSERT_FALSE(trusted.HandshakeError()) << trusted.HandshakeError().message();
  EXPECT_EQ(trusted.Request("/").status, 200);
}

// The files are changed under a running server, with no restart or signal in between: a renewed
// certificate, then a broken configuration, then a repaired one.
TEST_F(WebServingTest, NextConnectionFollowsTheFilesAndABrokenFileRefusesIt) {
  Start(kTls);
  TlsClient before(server_->Port(), ca_.CertPem());
  EXPECT_EQ(before.PeerCommonName(), "first");

  // Only the certificate files change here, not web.yml, and the next connection must still pick
  // them up.
  InstallServerCertificate("second");
  TlsClient renewed(server_->Port(), ca_.CertPem());
  EXPECT_EQ(renewed.PeerCommonName(), "second");
  // A connection keeps the settings it began with.
  EXPECT_EQ(before.Request("/").status, 200);

  dir_.Write("web.yml", "tls_server_confg: {}\n");
  // Two refusals, yet only one note is expected below: the same failure is not reported again for
  // each connection.
  for (int i = 0; i < 2; ++i) {
    loopback::Client refused(server_->Port());
    EXPECT_TRUE(refused.PeerClosed());
  }
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("unknown key \"tls_server_confg\""), std::string::npos) << notes[0];

  // Recovery needs nothing but a good file; an earlier failure must not stick.
  dir_.Write("web.yml", kTls);
  TlsClient fixed(server_->Port(), ca_.CertPem());
  EXPECT_EQ(fixed.Request("/").status, 200);
}

}  // namespace
