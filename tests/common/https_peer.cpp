#include "https_peer.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell_step.hpp"

extern char** environ;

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
  Run("openssl rehash " + certDir_);

  int out[2];
  int in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) Abort("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  std::string script = QE_HTTPS_FIXTURE;
  const char* argv[] = {"python3", script.c_str(), certFile_.c_str(), key.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    Abort("cannot start python3");
  }
  posix_spawn_file_actions_destroy(&actions);
  pid_ = pid;
  close(out[1]);
  close(in[0]);
  stdinOfPeer_ = in[1];

  std::string line;
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) Abort("no port from the fixture script");
  address_ = "127.0.0.1:" + std::to_string(port_);
}

HttpsPeer::~HttpsPeer() {
  if (pid_ > 0) {
    close(stdinOfPeer_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

int RefusingPort() {
  // Bound but never listening, and kept so for the whole run so no one else
  // takes the port: every connection to it is refused.
  static const int port = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      Abort("no free port");
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

}  // namespace common::testpeer
