/*
 * Supplies the PEM text an HTTPS server needs, either freshly generated or read from files, and
 * writes files by way of a rename. Generation makes two P-256 keys, a self-signed CA and a server
 * certificate signed by that CA, then encodes them; loading reads the two files without parsing
 * them. Failures come back as Result errors, and the OpenSSL ones take their text from the
 * library's error queue. Keys, certificates and BIOs are held in unique_ptrs, so an early return
 * frees them.
 */
#include "tls_identity.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace sim {
namespace {

// Taking the free function as a template argument keeps the deleter stateless, so these pointers
// need no function pointer stored beside them.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

sys::Error OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  // The oldest queued error has been taken above; the rest are dropped so that a later failure
  // does not report a stale one.
  ERR_clear_error();
  return sys::Error{fmt::format("{}: {}", what, text)};
}

bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives the text values their meaning: "hash" is computed from the subject's key,
  // and "keyid" is read from the issuer certificate.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not the call succeeded.
  X509_EXTENSION_free(ext);
  return ok;
}

struct Extension {
  int nid;
  std::string value;
};

// A certificate for `subjectKey`, named `commonName`, signed by `issuerKey`
// (self-signed when `issuer` is null).
Result<CertPtr> MakeCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer,
                                EVP_PKEY* issuerKey, const std::vector<Extension>& extensions) {
  CertPtr cert(X509_new());
  if (!cert) return OpenSslError("X509_new");
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return OpenSslError("RAND_bytes");
  }
  serial >>= 1;  // a positive serial number
  // The field counts from zero, so 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  // An hour of slack before now tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // 398 days is 34,387,200 seconds, counted from now and not from the start set above.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 398L * 24 * 3600);
  // The key has to be in place before the extensions are added, because the subject key identifier
  // is a hash of it.
  X509_set_pubkey(cert.get(), subjectKey);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("quarvel-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be complete before it is
  // copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const Extension& e : extensions) {
    if (!AddExtension(cert.get(), signer, e.nid, e.value)) {
      return OpenSslError(fmt::format("certificate extension {}", e.value));
    }
  }
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return OpenSslError("X509_sign");
  return cert;
}

// Encodes the certificate when one is given, otherwise the private key, which is written without
// encryption.
Result<std::string> ToPem(X509* cert, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return OpenSslError("BIO_new");
  const bool ok = cert != nullptr ? PEM_write_bio_X509(bio.get(), cert) == 1
                                  : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0,
                                                             nullptr, nullptr) == 1;
  if (!ok) return OpenSslError("PEM encoding");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied out before it is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

// The subjectAltName entry for a listen host beyond the loopback names, or
// nothing for wildcards and names that cannot be written safely.
std::string ExtraAltName(std::string_view host) {
  if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1") return {};
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return address.is_unspecified() ? std::string() : fmt::format(",IP:{}", host);
  for (char c : host) {
    const bool hostChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!hostChar) return {};
  }
  return fmt::format(",DNS:{}", host);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return sys::Error{fmt::format("cannot open {}", path)};
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return sys::Error{fmt::format("cannot read {}", path)};
  // An empty file gives an empty string, not an error.
  return content.str();
}

}  // namespace

Result<TlsIdentity> MakeTlsIdentity(std::string_view extraHost) {
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr serverKey(EVP_EC_gen("P-256"));
  if (!caKey || !serverKey) return OpenSslError("EC key generation");

  // The CA needs its subject key identifier here, because the server certificate's authority key
  // identifier is taken from it.
  Result<CertPtr> ca = MakeCertificate(caKey.get(), "quarvel-sim CA", nullptr, caKey.get(),
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}});
  if (!ca) return ca.Error();
  Result<CertPtr> server = MakeCertificate(
      serverKey.get(), "localhost", ca->get(), caKey.get(),
      {{NID_basic_constraints, "critical,CA:FALSE"},
       {NID_key_usage, "critical,digitalSignature"},
       {NID_ext_key_usage, "serverAuth"},
       {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1" + ExtraAltName(extraHost)},
       {NID_subject_key_identifier, "hash"},
       {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return server.Error();

  Result<std::string> caPem = ToPem(ca->get(), nullptr);
  Result<std::string> serverPem = ToPem(server->get(), nullptr);
  Result<std::string> keyPem = ToPem(nullptr, serverKey.get());
  if (!caPem) return caPem.Error();
  if (!serverPem) return serverPem.Error();
  if (!keyPem) return keyPem.Error();
  // Braced initializers run left to right, so the chain copies caPem before the last one moves it
  // away. The CA's private key is not returned and is freed here, so this CA can sign nothing
  // further.
  return TlsIdentity{*serverPem + *caPem, std::move(*keyPem), std::move(*caPem)};
}

Result<TlsIdentity> LoadTlsIdentity(const std::string& certFile, const std::string& keyFile) {
  Result<std::string> cert = ReadFile(certFile);
  if (!cert) return cert.Error();
  Result<std::string> key = ReadFile(keyFile);
  if (!key) return key.Error();
  return TlsIdentity{std::move(*cert), std::move(*key), {}};
}

Result<bool> WriteFileAtomically(const std::string& path, std::string_view content) {
  // The temporary file sits beside the target, as in "ca.pem.tmp.4711", because a rename cannot
  // cross file systems. The process ID keeps separate processes from sharing one.
  const std::string temporary = fmt::format("{}.tmp.{}", path, getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closing flushes the buffer, so the check below also catches a write that fails only then,
    // such as on a full disk, as well as a failed open.
    out.close();
    if (!out) {
      std::remove(temporary.c_str());
      return sys::Error{fmt::format("cannot write {}", temporary)};
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return sys::Error{fmt::format("cannot rename {} to {}", temporary, path)};
  }
  return true;
}

}  // namespace sim
