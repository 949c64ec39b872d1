/*
 * Creates short-lived EC keys and X.509 certificates with OpenSSL, hands them out as PEM text, and
 * plays both ends of one TLS connection on loopback. An Authority keeps a self-signed certificate
 * and its key, and signs every leaf it issues with them. The PEM text can be put on disk through
 * TempDir for code that loads files, and the resulting server context goes to Handshake, which
 * reports what each end saw. Setup steps that are checked throw on failure, while a failed
 * handshake is an ordinary result. Serial numbers come from one counter shared by all authorities.
 */
#include "test_certificates.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace testcert {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The caller owns the returned key and has to release it with EVP_PKEY_free.
EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return key;
}

// Passing no cipher writes the private key unencrypted.
std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key pem");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  // The data pointer refers to the BIO's own buffer, so the text must be copied out before
  // BIO_free.
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

std::string PemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(PEM_write_bio_X509(bio, cert) == 1, "cert pem");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return pem;
}

// Builds the extension from OpenSSL's textual syntax, such as "CA:FALSE". X509_add_ext stores a
// copy, so the local one is freed here; -1 appends it at the end.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Gives each certificate made in this process its own serial, also when several threads issue at
// once.
std::atomic<long> serials{1};

// A certificate for `key` named `commonName`, signed by `issuerKey` (and
// named after `issuer`, itself when null).
X509* NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serials++);
  // Valid from an hour ago until a day from now, which leaves some room for clock differences at
  // the start.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  // Without an issuer the certificate is a root and may sign others. A leaf may not, and it
  // carries the loopback names and both TLS roles, so one kind of leaf serves either end.
  if (issuer == nullptr) {
    AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert, signer, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  // Signing comes last because the signature covers all the fields set above. X509_sign returns
  // the signature's length, hence the comparison with zero.
  Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

struct Authority::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// The key comes first: the certificate contains its public half and is signed with its private
// half.
Authority::Authority(const std::string& name) : keys_(new Keys) {
  keys_->key = NewKey();
  keys_->cert = NewCert(keys_->key, name, nullptr, keys_->key);
  self_ = {PemOf(keys_->cert), KeyPem(keys_->key)};
}

// The handles are owned through raw pointers; the class is not copyable, so they are released
// exactly once.
Authority::~Authority() {
  X509_free(keys_->cert);
  EVP_PKEY_free(keys_->key);
  delete keys_;
}

// The leaf gets a new key on each call, even for a repeated name. Only PEM text leaves the
// function, so both handles can be freed here.
KeyPair Authority::Issue(const std::string& commonName) const {
  EVP_PKEY* key = NewKey();
  X509* cert = NewCert(key, commonName, keys_->cert, keys_->key);
  KeyPair pair{PemOf(cert), KeyPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return pair;
}

std::string StrayKeyPem() {
  EVP_PKEY* key = NewKey();
  std::string pem = KeyPem(key);
  EVP_PKEY_free(key);
  return pem;
}

std::string EncryptedKeyPem(const std::string& keyPem) {
  BIO* in = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  Check(key != nullptr, "read key");
  BIO* out = BIO_new(BIO_s_mem());
  // With no callback given, OpenSSL takes the last argument as a null-terminated passphrase. That
  // parameter is a non-const pointer, hence the array instead of a literal.
  static char password[] = "secret";
  Check(PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), nullptr, 0, nullptr, password) == 1,
        "encrypt key");
  char* data = nullptr;
  long size = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<std::size_t>(size));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "web_config_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and the
  // pattern holds the real name afterwards.
  Check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The overload with an error code does not report a failed removal by throwing, which a
  // destructor must not do.
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const auto target = path_ / name;
  const auto staging = path_ / (name + ".new");
  {
    // The inner block closes and so flushes the stream before the rename. A reader of the target
    // finds either the old file or the complete new one.
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out << content;
    Check(static_cast<bool>(out), "write");
  }
  std::filesystem::rename(staging, target);
  return target.string();
}

HandshakeOutcome Handshake(asio::ssl::context& server, const ClientSide& client) {
  asio::io_context io;
  // The acceptor is already listening once constructed, so the client may connect before the
  // server thread reaches accept. Port 0 picks a free port.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  HandshakeOutcome outcome;

  // This thread writes only outcome.server and the client side fills the other fields, so the two
  // need no lock; the join makes the result complete before it is returned.
  std::thread serverThread([&] {
    asio::ssl::stream<tcp::socket> stream(io, server);
    boost::system::error_code ec;
    acceptor.accept(stream.next_layer(), ec);
    if (ec) return;
    stream.handshake(asio::ssl::stream_base::server, outcome.server);
    if (outcome.server) return;
    asio::write(stream, asio::buffer(std::string_view("ok")), ec);
    stream.shutdown(ec);
  });

  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  context.add_certificate_authority(asio::buffer(client.caPem));
  context.set_verify_mode(asio::ssl::verify_peer);
  if (!client.certPem.empty()) {
    context.use_certificate_chain(asio::buffer(client.certPem));
    context.use_private_key(asio::buffer(client.keyPem), asio::ssl::context::pem);
  }
  if (client.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx, client.maxVersion);
  if (!client.cipherList.empty()) SSL_CTX_set_cipher_list(ctx, client.cipherList.c_str());
  if (!client.groups.empty()) SSL_CTX_set1_groups_list(ctx, client.groups.c_str());
  // ALPN's wire format puts a length byte before each name: 2 for "h2", 8 for "http/1.1". The size
  // minus one leaves out the literal's terminating zero.
  static const unsigned char kOffer[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(ctx, kOffer, sizeof(kOffer) - 1);

  asio::ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code ec;
  stream.next_layer().connect(acceptor.local_endpoint(), ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (!ec) {
    SSL* ssl = stream.native_handle();
    if (X509* peer = SSL_get1_peer_certificate(ssl)) {
      char name[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof(name));
      outcome.serverCommonName = name;
      X509_free(peer);
    }
    outcome.protocol = SSL_get_version(ssl);
    outcome.cipher = SSL_get_cipher_name(ssl);
    const unsigned char* alpn = nullptr;
    unsigned int alpnLength = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
    outcome.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
    std::string greeting(2, '\0');
    asio::read(stream, asio::buffer(greeting), ec);
    outcome.served = !ec && greeting == "ok";
  }
  // The server's shutdown waits for the client's end of the connection. Closing the socket before
  // the join lets that call return.
  stream.next_layer().close(ec);
  serverThread.join();
  return outcome;
}

}  // namespace testcert
