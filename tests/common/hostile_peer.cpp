/*
 * Makes a short-lived certificate authority with openssl commands and runs a peer script that
 * presents one of its certificates. TestPki creates the root first, since the later certificates
 * are signed with its key or that of an intermediate below it, and keeps everything in one
 * temporary directory. HostilePeer hands the file paths to the script as arguments, takes its
 * ports or a refusal from the first line it prints, and later asks for its log over the same
 * line-based exchange.
 */
#include "hostile_peer.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell_step.hpp"

namespace common::testpeer {
namespace {

constexpr const char* kPeer = "hostile peer";

// The qualifier is needed: inside this namespace a plain Abort finds this one-argument function,
// which hides the two-argument one.
[[noreturn]] void Abort(const std::string& what) { testpeer::Abort(kPeer, what); }
void Run(const std::string& command) { testpeer::Run(kPeer, command); }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) Abort("cannot write " + path);
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Ends with a newline so that further extension lines can be appended.
constexpr const char* kNames =
    "subjectAltName=IP:127.0.0.1,IP:127.0.0.5,DNS:127.0.0.5.q.test,DNS:localhost\n";

// Makes `name`.pem and `name`.key in `dir`: a key of `keyArgs` ("ec -pkeyopt
// ..." or "rsa:1024"), signed by `issuer` with the extensions given.
void Issue(const std::string& dir, const std::string& name, const std::string& keyArgs,
           const std::string& issuer, const std::string& extensions) {
  // Shared by all calls in the process and raised before use, so the first certificate gets 2 and
  // no two from one issuer have the same serial number.
  static int serial = 1;
  const std::string base = dir + "/" + name;
  WriteFile(base + ".ext", extensions);
  // `name` serves as both the file name and the common name. -nodes leaves the key unencrypted, so
  // nothing asks for a passphrase.
  Run("openssl req -new -newkey " + keyArgs + " -nodes -subj /CN=" + name + " -keyout " + base +
      ".key -out " + base + ".csr");
  // The extensions are applied here, at signing, from the .ext file. The issuer's .pem and .key
  // must already be in `dir`.
  Run("openssl x509 -req -days 2 -in " + base + ".csr -CA " + dir + "/" + issuer + ".pem -CAkey " +
      dir + "/" + issuer + ".key -set_serial " + std::to_string(++serial) + " -extfile " + base +
      ".ext -out " + base + ".pem");
}

}  // namespace

TestPki::TestPki() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qe-pki-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real directory name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) Abort("mkdtemp");
  dir_ = pattern;
  const std::string ec = "ec -pkeyopt ec_paramgen_curve:prime256v1";
  rootFile_ = dir_ + "/root.pem";
  Run("openssl req -x509 -newkey " + ec + " -nodes -days 2 -subj /CN=qe-test-root -keyout " + dir_ +
      "/root.key -out " + rootFile_ +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");

  const std::string leaf = std::string("basicConstraints=critical,CA:FALSE\n") + kNames;
  Issue(dir_, "server", ec, "root",
        leaf + "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  Issue(dir_, "client-only", ec, "root",
        leaf + "keyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n");
  // Has to come before the next call, which signs with this certificate's key.
  Issue(dir_, "client-intermediate", ec, "root",
        "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
        "extendedKeyUsage=clientAuth\n");
  Issue(dir_, "under-client-intermediate", ec, "client-intermediate",
        leaf + "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
  Issue(dir_, "rsa1024", "rsa:1024", "root",
        leaf + "keyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  // Both are named CN=localhost: the file name is the subject's common name.
  const std::string serverOnly =
      "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
      "extendedKeyUsage=serverAuth\n";
  // A directory of its own, because the second "localhost" would otherwise overwrite the files of
  // the first.
  const std::string withAddresses = dir_ + "/addresses";
  std::filesystem::create_directory(withAddresses);
  Issue(dir_, "localhost", ec, "root", serverOnly);
  // Issue looks for the issuer in the directory it writes to, so the root is copied there.
  Run("cp " + dir_ + "/root.pem " + dir_ + "/root.key " + withAddresses);
  Issue(withAddresses, "localhost", ec, "root", serverOnly + "subjectAltName=IP:127.0.0.1\n");

  auto cert = [this](const std::string& name) {
    return PeerCert{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  };
  server_ = cert("server");
  clientOnly_ = cert("client-only");
  rsa1024_ = cert("rsa1024");
  commonNameOnly_ = cert("localhost");
  commonNameAndAddresses_ = {withAddresses + "/localhost.pem", withAddresses + "/localhost.key"};
  // The intermediate goes along with the leaf, as a server sends it.
  underClientIntermediate_ = {dir_ + "/under-client-intermediate-chain.pem",
                              dir_ + "/under-client-intermediate.key"};
  // The leaf comes first, as the key file belongs to the first certificate of the chain.
  WriteFile(underClientIntermediate_.chainFile, ReadFile(dir_ + "/under-client-intermediate.pem") +
                                                    ReadFile(dir_ + "/client-intermediate.pem"));
}

TestPki::~TestPki() {
  std::error_code ignored;
  // The overload with an error code does not throw when the removal fails, which in a destructor
  // would end the process.
  std::filesystem::remove_all(dir_, ignored);
}

namespace {

std::vector<std::string> PeerArgs(const PeerCert& cert, const PeerOptions& options) {
  std::vector<std::string> args = {
      QE_HOSTILE_PEER, "--cert",      cert.chainFile,
      "--key",         cert.keyFile,  "--host",
      options.host,    "--listeners", std::to_string(options.listeners)};
  // Options left at their defaults are not passed at all, so the script's own defaults apply.
  if (!options.tls.empty()) {
    args.emplace_back("--tls");
    args.push_back(options.tls);
  }
  if (options.weak) args.emplace_back("--weak");
  if (!options.silent.empty()) {
    args.emplace_back("--silent");
    args.push_back(options.silent);
  }
  return args;
}

}  // namespace

HostilePeer::HostilePeer(const PeerCert& cert, const PeerOptions& options)
    : script_(kPeer, PeerArgs(cert, options)) {
  const std::string first = script_.ReadLine();
  if (first.empty()) Abort("no ports from the peer script");
  if (first.starts_with("unsupported ")) {
    // 12 is the length of "unsupported ", so the reason remains. `ports_` stays empty and Port()
    // would throw, so callers check Unsupported() first.
    unsupported_ = first.substr(12);
    return;
  }
  std::istringstream ports(first);
  for (int port = 0; ports >> port;) ports_.push_back(port);
  // For two listeners the line reads like "4001 4002". Extraction stops at the first text that is
  // not a number, so a malformed line shows up as a wrong count.
  if (ports_.size() != static_cast<std::size_t>(options.listeners)) {
    Abort("unexpected first line from the peer script: " + first);
  }
}

HostilePeer::~HostilePeer() = default;

// Sends "log" and reads a head line of a word and a count, then that many event lines, keeping
// those for `port`.
HostilePeer::Received HostilePeer::ReceivedAt(int port) {
  script_.Write("log\n");
  auto readLine = [this] {
    std::string text = script_.ReadLine();
    if (text.empty()) Abort("the peer ended");
    return text;
  };
  std::istringstream head(readLine());
  std::string word;
  std::size_t events = 0;
  head >> word >> events;
  Received received;
  for (std::size_t i = 0; i < events; ++i) {
    // Each event's line is read even when its port does not match; a line left behind would be
    // taken for the head of the next answer.
    std::istringstream event(readLine());
    int at = 0;
    event >> word >> at;
    if (at != port) continue;
    if (word == "connection") {
      ++received.connections;
    } else {
      std::string method;
      std::string path;
      std::string body;
      event >> method >> path >> body;
      std::string authorization;
      // Takes the rest of the line, since a value such as "Bearer tok" holds a space at which >>
      // would stop; std::ws drops the separator before it.
      std::getline(event >> std::ws, authorization);
      // The four lists grow together, so one index names the same request in each.
      received.methods.push_back(method);
      received.paths.push_back(path);
      received.bodies.push_back(body);
      received.authorizations.push_back(authorization);
    }
  }
  return received;
}

}  // namespace common::testpeer
