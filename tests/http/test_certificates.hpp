// Certificates, keys and files made on the fly for the web configuration
// tests, and one TLS handshake over loopback.
#pragma once

#include <filesystem>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace testcert {

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

// A self-signed authority that issues leaf certificates for 127.0.0.1.
class Authority {
 public:
  explicit Authority(const std::string& name);
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  const std::string& CertPem() const { return self_.certPem; }
  // A leaf for `commonName`, good for servers and clients alike.
  KeyPair Issue(const std::string& commonName) const;

 private:
  struct Keys;
  Keys* keys_;
  KeyPair self_;
};

// A fresh key of its own, belonging to no certificate.
std::string StrayKeyPem();

// `keyPem` encrypted with a password.
std::string EncryptedKeyPem(const std::string& keyPem);

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& Path() const { return path_; }
  // Writes `content` to `name` inside the directory, replacing the file by a
  // new one (a new inode) as renewal tools do.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

struct ClientSide {
  std::string caPem;  // the roots the client trusts
  std::string certPem;
  std::string keyPem;  // client certificate, if any
  int maxVersion = 0;  // 0: the newest
  std::string cipherList;
  std::string groups;
};

struct HandshakeOutcome {
  boost::system::error_code server;
  // The client read the server's greeting after the handshake; TLS 1.3
  // reports a refused client certificate only then.
  bool served = false;
  std::string serverCommonName;
  std::string protocol;  // e.g. "TLSv1.3"
  std::string alpn;
  std::string cipher;
};

// One connection on loopback between a server using `server` and a client
// set up from `client`.
HandshakeOutcome Handshake(boost::asio::ssl::context& server, const ClientSide& client);

}  // namespace testcert
