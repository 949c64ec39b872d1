#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "script_process.hpp"

namespace common::testpeer {

// A certificate chain a peer presents, leaf first, and the leaf's key.
struct PeerCert {
  std::string chainFile;
  std::string keyFile;
};

// Certificates made for one test run with the openssl command, in a
// directory of their own that goes when this does. Everything is issued by
// one root; the leaves name 127.0.0.1, 127.0.0.5, 127.0.0.5.q.test and
// localhost, but for those that name localhost in their common name alone.
class TestPki {
 public:
  // Aborts the test binary when a certificate cannot be made.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& RootFile() const { return rootFile_; }
  // For TLS servers (serverAuth), P-256.
  const PeerCert& Server() const { return server_; }
  // For TLS clients only (clientAuth).
  const PeerCert& ClientOnly() const { return clientOnly_; }
  // For TLS servers, issued by an intermediate that may only issue for
  // clients (clientAuth).
  const PeerCert& ServerUnderClientIntermediate() const { return underClientIntermediate_; }
  // For TLS servers, with an RSA key of 1024 bits.
  const PeerCert& Rsa1024() const { return rsa1024_; }
  // For TLS servers, CN=localhost without subjectAltName.
  const PeerCert& CommonNameOnly() const { return commonNameOnly_; }
  // For TLS servers, CN=localhost with a subjectAltName of addresses alone.
  const PeerCert& CommonNameAndAddresses() const { return commonNameAndAddresses_; }

 private:
  std::string dir_;
  std::string rootFile_;
  PeerCert server_;
  PeerCert clientOnly_;
  PeerCert underClientIntermediate_;
  PeerCert rsa1024_;
  PeerCert commonNameOnly_;
  PeerCert commonNameAndAddresses_;
};

struct PeerOptions {
  std::string host = "127.0.0.1";  // the loopback address listened on
  int listeners = 1;
  std::string tls;    // "1.0" or "1.1": only that version; empty: the usual ones
  bool weak = false;  // accepts weak keys
  // Where the same ports take no connection: attempts are never answered.
  std::string silent;
};

// hostile_peer.py with one certificate, listening on loopback ports of its own.
class HostilePeer {
 public:
  // Aborts the test binary when the script cannot be started.
  HostilePeer(const PeerCert& cert, const PeerOptions& options = {});
  ~HostilePeer();
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // Empty when the peer serves; otherwise why it cannot serve as asked.
  const std::string& Unsupported() const { return unsupported_; }
  int Port(std::size_t listener = 0) const { return ports_.at(listener); }

  // What reached one of the peer's ports so far.
  struct Received {
    int connections = 0;
    std::vector<std::string> methods;
    std::vector<std::string> paths;
    std::vector<std::string> bodies;          // "-" for a request without one
    std::vector<std::string> authorizations;  // "-" for a request without one
  };
  Received ReceivedAt(int port);

 private:
  ScriptProcess script_;
  std::vector<int> ports_;
  std::string unsupported_;
};

}  // namespace common::testpeer
