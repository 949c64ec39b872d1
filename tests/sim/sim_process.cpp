/*
 * Launches the simulator binary as a child process for tests and talks to it over HTTP with
 * libcurl. Start spawns it with standard output on a pipe and standard error in a file, reads the
 * start-up lines and takes the ports and the admin address from them. The request helpers build a
 * URL from those and hand it to one shared routine that fills in a Reply. A SimProcess owns both
 * the child and its temporary directory, so they go when the object does. RunToExit uses the same
 * spawn and wait steps for runs that end by themselves.
 */
#include "sim_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace simtest {
namespace {

// mkdtemp writes the chosen name over the six X characters, so the pattern has to be a writable
// string. An empty result means the directory could not be made.
std::string MakeTempDir() {
  std::string pattern = "/tmp/quarvel-sim-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // read end of the simulator's standard output
};

Spawned Spawn(const std::vector<std::string>& args, const std::string& errFile) {
  int pipeFds[2];
  // Close-on-exec keeps the two original descriptors out of the child. The dup2 action below gives
  // it a standard output without that flag, which becomes its only write end.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // A file, unlike a second pipe, cannot fill up and block the child, and it can be read while the
  // child still runs.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> full{QUARVEL_SIM_PATH};
  full.insert(full.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `full`, so `full` must stay unchanged until posix_spawn
  // has returned.
  for (std::string& a : full) argv.push_back(a.data());
  argv.push_back(nullptr);
  Spawned s;
  if (posix_spawn(&s.pid, QUARVEL_SIM_PATH, &actions, nullptr, argv.data(), environ) != 0) {
    s.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, reading the other end would never report end of file
  // after the child exits.
  close(pipeFds[1]);
  s.out = pipeFds[0];
  return s;
}

// Only a complete line counts, since a read may stop in the middle of the port number. The search
// for its newline starts at `at + 1` because `at` may itself be the newline in front of the line.
bool HasAdminLine(const std::string& text) {
  const std::size_t at = text.starts_with("admin on ") ? 0 : text.find("\nadmin on ");
  return at != std::string::npos && text.find('\n', at + 1) != std::string::npos;
}

// Reads lines from `fd` until the "admin on" line, which ends the simulator's
// start-up output, arrived (or, with `toEnd`, until the pipe closes), or the
// start-up allowance (generous: sanitizer builds start slowly) ran out.
std::vector<std::string> ReadLines(int fd, bool toEnd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((toEnd || !HasAdminLine(text)) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the loop look at the deadline again every 200 ms even if the child
    // prints nothing. An interrupted poll is simply repeated.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Returns the exit code, or 128 plus the signal number for a child ended by a signal, so SIGTERM
// (15) gives 143. A child still running at the limit is killed, reaped and reported as -1.
int WaitExit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// libcurl aborts the transfer if the returned count differs from the bytes it passed in, so both
// callbacks return the full size.
std::size_t Collect(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl calls this once for each header line. "Content-Type: text/plain\r\n" is stored as
// "content-type" with the value "text/plain"; lines without a colon, such as the status line, are
// passed over. After a redirect, headers of the earlier response stay unless the later one repeats
// them.
std::size_t CollectHeader(char* data, std::size_t size, std::size_t n, void* user) {
  std::string line(data, size * n);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
  }
  return size * n;
}

Reply Perform(const std::string& url, const Call& call, const std::string* caFile) {
  Reply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  // libcurl adds these on its own; the simulator must see only what the test sends.
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Accept:");
  for (const std::string& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The asterisk switches off proxies set in the environment, which could not reach this loopback
  // address.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeoutMs);
  if (call.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so call.body must live until the transfer ends.
    // The explicit size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (!call.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
    }
  }
  if (call.follow) curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  // This option both sends the Accept-Encoding header and decompresses the answer, so reply.body
  // holds the plain bytes.
  if (call.decodeGzip) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  if (caFile != nullptr) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile->c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.curlCode = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &reply.seconds);
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &reply.redirects);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace

std::unique_ptr<SimProcess> SimProcess::Start(const std::vector<std::string>& args) {
  auto sim = std::unique_ptr<SimProcess>(new SimProcess);
  sim->dir_ = MakeTempDir();
  EXPECT_FALSE(sim->dir_.empty());
  sim->caFile_ = sim->dir_ + "/ca.pem";
  std::vector<std::string> full{"--listen", "127.0.0.1:0", "--ca-file", sim->caFile_};
  full.insert(full.end(), args.begin(), args.end());
  const Spawned spawned = Spawn(full, sim->dir_ + "/stderr");
  // Stored before the checks below: on each later early return the destructor finds the child here
  // and stops it.
  sim->pid_ = spawned.pid;
  if (sim->pid_ < 0) {
    ADD_FAILURE() << "cannot start " << QUARVEL_SIM_PATH;
    return nullptr;
  }
  const std::vector<std::string> lines = ReadLines(spawned.out, false);
  close(spawned.out);
  if (lines.size() < 2 || !lines.front().starts_with("listening on 127.0.0.1:") ||
      !lines.back().starts_with("admin on 127.0.0.1:")) {
    ADD_FAILURE() << "simulator did not come up; stderr: " << sim->Stderr();
    return nullptr;
  }
  auto portOf = [](const std::string& line) {
    return std::atoi(line.substr(line.rfind(':') + 1).c_str());
  };
  sim->ports_.push_back(portOf(lines.front()));
  // With several clusters: "cluster I listening on HOST:PORT" for I = 1..N.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    const std::string expected = "cluster " + std::to_string(i) + " listening on 127.0.0.1:";
    if (!lines[i].starts_with(expected)) {
      ADD_FAILURE() << "line " << i + 1 << " is " << lines[i] << ", not " << expected << "PORT";
      return nullptr;
    }
    if (i == 1) {
      EXPECT_EQ(portOf(lines[i]), sim->ports_[0]) << "cluster 1 is the one listening first";
      continue;
    }
    sim->ports_.push_back(portOf(lines[i]));
  }
  sim->admin_ = lines.back().substr(std::string("admin on ").size());
  sim->startLines_ = lines;
  return sim;
}

// The calling test fails here if the simulator does not exit with status 0 after SIGTERM. The
// directory goes last because the failure message reads the stderr file in it.
SimProcess::~SimProcess() {
  if (pid_ > 0) {
    EXPECT_EQ(Stop(SIGTERM), 0) << Stderr();
  }
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

int SimProcess::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  const int status = WaitExit(pid_, std::chrono::seconds(30));
  // Once reaped, the number may be given to another process, so it is forgotten; a second Stop
  // returns -1 and the destructor sends nothing.
  pid_ = -1;
  return status;
}

// Cluster 0 wraps round to a huge index, so port() throws for it as it does for a number past the
// last cluster.
std::string SimProcess::Url(const std::string& path, unsigned cluster) const {
  return "https://localhost:" + std::to_string(port(cluster)) + path;
}

std::string SimProcess::Stderr() const {
  std::ifstream in(dir_ + "/stderr");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunToExit(const std::vector<std::string>& args, std::string* err) {
  const std::string dir = MakeTempDir();
  const Spawned spawned = Spawn(args, dir + "/stderr");
  if (spawned.pid < 0) return -1;
  // Draining the pipe before waiting keeps a child with much output from blocking on a full pipe
  // and never exiting.
  ReadLines(spawned.out, true);
  close(spawned.out);
  const int status = WaitExit(spawned.pid, std::chrono::seconds(30));
  std::ifstream in(dir + "/stderr");
  std::ostringstream text;
  text << in.rdbuf();
  if (err != nullptr) *err = text.str();
  std::filesystem::remove_all(dir);
  return status;
}

Reply Https(const SimProcess& sim, const std::string& path, const Call& call) {
  return Perform(sim.Url(path, call.cluster), call, &sim.caFile());
}

Reply HttpsTrusting(const SimProcess& sim, const std::string& caFile, const std::string& path,
                    const Call& call) {
  return Perform(sim.Url(path, call.cluster), call, &caFile);
}

// The cluster member of Call has no effect here; a test picks the cluster in the path, as in
// "/faults?cluster=2".
Reply Admin(const SimProcess& sim, const std::string& method, const std::string& path,
            const std::string& body) {
  Call call;
  call.method = method;
  call.body = body;
  return Perform("http://" + sim.admin() + path, call, nullptr);
}

}  // namespace simtest
