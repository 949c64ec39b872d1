/*
 * Builds a server-side OpenSSL context from parsed TLS settings. MakeTlsContext creates the
 * context and hands its native handle to a Builder, which loads the certificate chain and key,
 * then sets versions, ciphers, groups, client checks and fixed options, stopping at the first
 * error. Failures travel back as sys::Error values that name the configuration file and the key at
 * fault. OpenSSL's per-thread error queue is state shared by these steps: they read a reason from
 * it before clearing it, and it is emptied before control returns to the caller.
 */
#include "http/tls_config.hpp"

#include <cstddef>
#include <exception>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "sys/bounded_file.hpp"

namespace http {
namespace {

// Certificate bundles of every trusted root fit many times over.
constexpr std::size_t kPemFileLimit = 4 << 20;

// This deleter and the two below let unique_ptr own OpenSSL objects, so the many early returns on
// error release them.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The server runs unattended: an encrypted key is an error, never a prompt.
int RefusePassword(char*, int, int, void*) { return -1; }

// Client certificates that are requested but not verified pass whatever
// their chain.
int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// ALPN lists are length-prefixed: the byte 8, then the eight characters of "http/1.1". The array
// also holds a terminating zero, so sizeof - 1 passes 9 bytes. It is static because the chosen
// name is handed back by pointer and read after the callback returns.
int SelectHttp11(SSL*, const unsigned char** out, unsigned char* outLength,
                 const unsigned char* offered, unsigned int offeredLength, void*) {
  static const unsigned char kOurs[] = "\x08http/1.1";
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kOurs, sizeof(kOurs) - 1, offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    // With no protocol in common the handshake goes on without ALPN. A client that offers just
    // "h2" is therefore not turned away here.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The library's reason for the last failure, then a clean queue for the next
// call on this thread.
std::string LibraryReason() {
  // Peeking leaves the queue untouched, so the code has to be taken before the clear. The reason
  // string may be null for a code the library has no text for, hence the fallback.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  return reason != nullptr ? reason : "unknown TLS library error";
}

int ProtocolVersion(TlsVersion version) {
  switch (version) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      return TLS1_3_VERSION;
  }
  // Reached just for a value outside the enumeration. OpenSSL takes 0 as "no bound of our own".
  return 0;
}

// These are the spellings SSL_CTX_set1_groups_list understands; they differ from those in the
// configuration file, where P-256 is written CurveP256.
std::string_view GroupName(Curve curve) {
  switch (curve) {
    case Curve::kX25519:
      return "X25519";
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
  }
  return "";
}

// Makes the colon-separated form OpenSSL's list setters take: {"X25519", "P-256"} becomes
// "X25519:P-256". The order is kept, as it expresses preference.
std::string Joined(const std::vector<std::string>& names) {
  std::string joined;
  for (const auto& name : names) {
    if (!joined.empty()) joined += ':';
    joined += name;
  }
  return joined;
}

// Applies one configuration to a context it borrows, so it must not outlive that context. After a
// failed Build the context is half configured and has to be dropped, as MakeTlsContext does.
class Builder {
 public:
  Builder(SSL_CTX* ctx, const std::string& configPath)
      : ctx_(ctx), prefix_("web config " + configPath + ": tls_server_config.") {}

  sys::MaybeError Build(const TlsServerConfig& tls) {
    if (auto error = UseCertificateAndKey(tls)) return error;
    if (auto error = UseVersions(tls)) return error;
    // An empty list keeps the library's default suites. The call succeeds as long as one name is
    // usable, and it governs TLS 1.2 and older; TLS 1.3 suites have a separate setting.
    if (!tls.cipherSuites.empty() &&
        SSL_CTX_set_cipher_list(ctx_, Joined(tls.cipherSuites).c_str()) != 1) {
      return Fail("cipher_suites", "none of the suites is usable: " + LibraryReason());
    }
    if (!tls.curvePreferences.empty()) {
      std::vector<std::string> groups;
      for (Curve curve : tls.curvePreferences) groups.emplace_back(GroupName(curve));
      if (SSL_CTX_set1_groups_list(ctx_, Joined(groups).c_str()) != 1) {
        return Fail("curve_preferences", LibraryReason());
      }
    }
    if (auto error = UseClientAuth(tls)) return error;
    // Server preference makes the order of cipher_suites decide, rather than the order in the
    // client's offer.
    SSL_CTX_set_options(
        ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // Idle keep-alive connections then hold no record buffers.
    SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_alpn_select_cb(ctx_, SelectHttp11, nullptr);
    // Resuming a session whose client certificate was checked needs a context
    // name; any fixed one serves, as the context is this server's alone.
    static const unsigned char kSessionContext[] = "web";
    SSL_CTX_set_session_id_context(ctx_, kSessionContext, sizeof(kSessionContext) - 1);
    ERR_clear_error();
    return std::nullopt;
  }

 private:
  // The prefix already ends in a dot, so key "min_version" gives "web config /etc/x.yml:
  // tls_server_config.min_version: " followed by the text.
  sys::Error Fail(std::string_view key, std::string_view text) const {
    return sys::Error{fmt::format("{}{}: {}", prefix_, key, text)};
  }

  // The file's content in a memory stream, or the reason it cannot be read.
  sys::Result<BioPtr> Open(std::string_view key, const std::string& path,
                           std::string& content) const {
    auto read = sys::ReadBoundedFile(path, kPemFileLimit);
    if (auto* error = std::get_if<sys::Error>(&read)) return Fail(key, error->text);
    content = std::move(std::get<std::string>(read));
    // The BIO reads straight from `content` without copying, which is why the caller supplies the
    // string and must keep it alive and unchanged while reading. The cast to int fits, as the read
    // limit is 4 << 20 = 4194304 bytes.
    BioPtr bio(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    if (!bio) return Fail(key, LibraryReason());
    return bio;
  }

  // Reads every certificate of a PEM file; none at all is an error.
  sys::Result<std::vector<X509Ptr>> ReadCertificates(std::string_view key,
                                                     const std::string& path) const {
    // Declared before `opened` so that it is destroyed after the BIO that points into it.
    std::string content;
    auto opened = Open(key, path, content);
    if (auto* error = std::get_if<sys::Error>(&opened)) return *error;
    BIO* bio = std::get<BioPtr>(opened).get();
    std::vector<X509Ptr> certs;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, RefusePassword, nullptr)) {
      certs.emplace_back(cert);
    }
    // The loop ends on null both at the end of the file and at a damaged block.
    // PEM_R_NO_START_LINE, meaning no further block was found, marks the normal end; any other
    // error fails the whole file, so a broken third certificate does not quietly yield a chain of
    // two.
    unsigned long last = ERR_peek_last_error();
    const bool atEnd =
        ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
    if (!certs.empty() && (last == 0 || atEnd)) {
      ERR_clear_error();
      return certs;
    }
    if (certs.empty() && (last == 0 || atEnd)) {
      ERR_clear_error();
      return Fail(key, "no PEM certificate in " + path);
    }
    return Fail(key, path + ": " + LibraryReason());
  }

  // The first certificate in the file must be the server's own, and the rest are sent as its
  // chain. ReadCertificates never succeeds with an empty list, so front() is valid.
  sys::MaybeError UseCertificateAndKey(const TlsServerConfig& tls) {
    auto certs = ReadCertificates("cert_file", tls.certFile);
    if (auto* error = std::get_if<sys::Error>(&certs)) return *error;
    auto& chain = std::get<std::vector<X509Ptr>>(certs);

    std::string content;
    auto opened = Open("key_file", tls.keyFile, content);
    if (auto* error = std::get_if<sys::Error>(&opened)) return *error;
    PkeyPtr key(
        PEM_read_bio_PrivateKey(std::get<BioPtr>(opened).get(), nullptr, RefusePassword, nullptr));
    // Wipes the key's PEM text before the string's memory is released, on success and failure
    // alike. The BIO still points at these bytes, so nothing may read from it afterwards.
    OPENSSL_cleanse(content.data(), content.size());
    if (!key) {
      return Fail("key_file", "no usable PEM private key in " + tls.keyFile + " (" +
                                  LibraryReason() + "; encrypted keys are not supported)");
    }
    // Checked ahead of installing anything so that a mismatch gets a message naming both settings;
    // the library's own reason is discarded.
    if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
      ERR_clear_error();
      return Fail("key_file", tls.keyFile + " does not match the certificate in cert_file");
    }
    if (SSL_CTX_use_certificate(ctx_, chain.front().get()) != 1) {
      return Fail("cert_file", tls.certFile + ": " + LibraryReason());
    }
    // Starts at 1 because the first certificate was installed above; chain certificates attach to
    // that current certificate, so this order matters. The context takes its own references, and
    // the local pointers can release theirs.
    for (std::size_t i = 1; i < chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx_, chain[i].get()) != 1) {
        return Fail("cert_file", tls.certFile + ": " + LibraryReason());
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx_, key.get()) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
      return Fail("key_file", tls.keyFile + ": " + LibraryReason());
    }
    return std::nullopt;
  }

  sys::MaybeError UseVersions(const TlsServerConfig& tls) {
    if (SSL_CTX_set_min_proto_version(ctx_, ProtocolVersion(tls.minVersion)) != 1) {
      return Fail("min_version", LibraryReason());
    }
    // Without a configured maximum, 0 leaves the upper bound to the newest version the library
    // supports.
    int max = tls.maxVersion ? ProtocolVersion(*tls.maxVersion) : 0;
    if (SSL_CTX_set_max_proto_version(ctx_, max) != 1) {
      return Fail("max_version", LibraryReason());
    }
    return std::nullopt;
  }

  sys::MaybeError UseClientAuth(const TlsServerConfig& tls) {
    if (!tls.clientCaFile.empty()) {
      auto certs = ReadCertificates("client_ca_file", tls.clientCaFile);
      if (auto* error = std::get_if<sys::Error>(&certs)) return *error;
      // The store belongs to the context and must not be freed here.
      X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
      for (const auto& cert : std::get<std::vector<X509Ptr>>(certs)) {
        // The names also tell clients which issuers the server takes.
        if (X509_STORE_add_cert(store, cert.get()) != 1 ||
            SSL_CTX_add_client_CA(ctx_, cert.get()) != 1) {
          return Fail("client_ca_file", tls.clientCaFile + ": " + LibraryReason());
        }
      }
    }
    // SSL_VERIFY_PEER requests a certificate, and FAIL_IF_NO_PEER_CERT ends the handshake when
    // none comes. A null callback keeps the library's chain verdict, while AcceptAnyCertificate
    // overrides it. So kVerifyClientCertIfGiven admits a client without a certificate but refuses
    // one whose chain does not verify.
    switch (tls.clientAuth) {
      case ClientAuth::kNoClientCert:
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        break;
      case ClientAuth::kRequestClientCert:
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, AcceptAnyCertificate);
        break;
      case ClientAuth::kRequireAnyClientCert:
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           AcceptAnyCertificate);
        break;
      case ClientAuth::kVerifyClientCertIfGiven:
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        break;
      case ClientAuth::kRequireAndVerifyClientCert:
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        break;
    }
    return std::nullopt;
  }

  SSL_CTX* ctx_;
  std::string prefix_;
};

}  // namespace

sys::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const TlsServerConfig& tls, const std::string& configPath) {
  // The context's constructor reports failure by throwing; the catch turns that into the same kind
  // of error value the Builder returns.
  try {
    auto context =
        std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
    auto error = Builder(context->native_handle(), configPath).Build(tls);
    // Nothing of a failed build may surface in a later call on this thread.
    ERR_clear_error();
    if (error) return *error;
    return context;
  } catch (const std::exception& e) {
    ERR_clear_error();
    return sys::Error{"web config " + configPath + ": tls_server_config: " + e.what()};
  }
}

}  // namespace http
