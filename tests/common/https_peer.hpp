#pragma once

#include <optional>
#include <string>

#include "script_process.hpp"

namespace common::testpeer {

// The HTTPS peer of the call tests: https_fixture.py on a loopback port, with a
// self-signed certificate for IP 127.0.0.1 (and no host name) made for this run.
class HttpsPeer {
 public:
  // Starts the peer; aborts the test binary when it cannot.
  HttpsPeer();
  ~HttpsPeer();
  HttpsPeer(const HttpsPeer&) = delete;
  HttpsPeer& operator=(const HttpsPeer&) = delete;

  const std::string& Address() const { return address_; }  // "127.0.0.1:<port>"
  int Port() const { return port_; }
  const std::string& CertFile() const { return certFile_; }
  // A directory holding the certificate under its subject hash.
  const std::string& CertDir() const { return certDir_; }

 private:
  std::string dir_;
  std::string certFile_;
  std::string certDir_;
  std::string address_;
  int port_ = 0;
  std::optional<ScriptProcess> script_;
};

}  // namespace common::testpeer
