#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace simtest {

// A running quarvel-sim on loopback with a CA file in a fresh directory.
class SimProcess {
 public:
  // Starts the simulator with `args` after --listen 127.0.0.1:0 and --ca-file;
  // fails the calling test (and returns nullptr) if it does not come up.
  static std::unique_ptr<SimProcess> Start(const std::vector<std::string>& args);
  ~SimProcess();

  // The API port of cluster `cluster`, from 1.
  int port(unsigned cluster = 1) const { return ports_.at(cluster - 1); }
  std::size_t clusters() const { return ports_.size(); }
  // What the simulator printed on standard output while starting, line by line.
  const std::vector<std::string>& startLines() const { return startLines_; }
  const std::string& admin() const { return admin_; }
  const std::string& caFile() const { return caFile_; }
  const std::string& dir() const { return dir_; }
  std::string Url(const std::string& path, unsigned cluster = 1) const;
  // Everything the simulator wrote to standard error so far.
  std::string Stderr() const;
  // Sends `signal` and returns the exit status, or -1 if it did not exit.
  int Stop(int signal);

 private:
  pid_t pid_ = -1;
  std::vector<int> ports_;
  std::vector<std::string> startLines_;
  std::string admin_;
  std::string dir_;
  std::string caFile_;
};

// Runs the simulator with `args` to its end; returns the exit status and what
// it wrote to standard error.
int RunToExit(const std::vector<std::string>& args, std::string* err);

struct Reply {
  int curlCode = 0;  // CURLcode
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names, last value
  double seconds = 0;
  long redirects = 0;
};

struct Call {
  std::string method = "POST";
  std::string body;
  std::vector<std::string> headers;
  long timeoutMs = 20'000;
  bool follow = false;
  bool decodeGzip = false;  // ask for gzip and undo it, as the exporter does
  unsigned cluster = 1;     // which of the simulator's clusters is called
};

// One HTTPS request, trusting only the simulator's CA.
Reply Https(const SimProcess& sim, const std::string& path, const Call& call = {});
// The same, trusting `caFile` instead.
Reply HttpsTrusting(const SimProcess& sim, const std::string& caFile, const std::string& path,
                    const Call& call);
// One plain HTTP request to the admin endpoint.
Reply Admin(const SimProcess& sim, const std::string& method, const std::string& path,
            const std::string& body = "");

}  // namespace simtest
