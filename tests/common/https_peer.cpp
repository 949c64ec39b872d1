/*
 * Makes a temporary directory with a fresh key and self-signed certificate, then starts a script
 * that is handed both and prints its port as its first line. The files must exist before the
 * script starts, and the destructor stops it before removing them.
 */
#include "https_peer.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell_step.hpp"

namespace common::testpeer {
namespace {

constexpr const char* kPeer = "https peer";

[[noreturn]] void Abort(const std::string& what) { testpeer::Abort(kPeer, what); }
void Run(const std::string& command) { testpeer::Run(kPeer, command); }

}  // namespace

HttpsPeer::HttpsPeer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qe-https-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) Abort("mkdtemp");
  dir_ = pattern;
  certFile_ = dir_ + "/cert.pem";
  certDir_ = dir_ + "/certs";
  std::string key = dir_ + "/key.pem";
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=quarvel-test -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + certFile_);
  std::filesystem::create_directory(certDir_);
  std::filesystem::copy_file(certFile_, certDir_ + "/peer.pem");
  // OpenSSL looks certificates up in a directory by subject-hash file names, so peer.pem alone
  // would not be found.
  Run("openssl rehash " + certDir_);

  script_.emplace(kPeer, std::vector<std::string>{QE_HTTPS_FIXTURE, certFile_, key});
  const std::string line = script_->ReadLine();
  script_->CloseOutput();
  // atoi gives 0 for an empty or non-numeric line, so the check below catches those too.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) Abort("no port from the fixture script");
  address_ = "127.0.0.1:" + std::to_string(port_);
}

HttpsPeer::~HttpsPeer() {
  // Left to member destruction, the script would outlive its directory.
  script_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace common::testpeer
