// What the web configuration costs per request and per connection: a
// credentials check with and without a remembered password, the file status
// check each new connection makes, and a rebuild after a change.
#include <crypt.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "http/basic_auth.hpp"
#include "http/tls_config.hpp"
#include "http/web_config_source.hpp"
#include "test_certificates.hpp"

namespace {

// Cost 10: what password tools write unless told otherwise.
std::string Bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws its own, so each call yields a different
  // salt and hash for the same password.
  crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof(salt));
  // crypt_data is large, hence the heap. The result of crypt_r points into it and is copied into
  // the returned string before `work` is freed.
  auto work = std::make_unique<crypt_data>();
  return crypt_r(password.c_str(), salt, work.get());
}

std::string Basic(const std::string& credentials) {
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating
  // NUL. The 16 bytes of "prometheus:guess" need 4 * 6 + 1 = 25, and the resize to n = 24 drops
  // the NUL.
  std::string out(4 * ((credentials.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(credentials.data()),
                          static_cast<int>(credentials.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

void BM_BasicAuthRemembered(benchmark::State& state) {
  http::BasicAuth auth({{"prometheus", Bcrypt("scrape-secret")}});
  const std::string header = Basic("prometheus:scrape-secret");
  // The first check pays for the bcrypt hash outside the loop, leaving the timed ones to use the
  // remembered password.
  auth.Allows(header);
  for (auto _ : state) benchmark::DoNotOptimize(auth.Allows(header));
}
BENCHMARK(BM_BasicAuthRemembered);

void BM_BasicAuthWrongPassword(benchmark::State& state) {
  http::BasicAuth auth({{"prometheus", Bcrypt("scrape-secret")}});
  // The user exists, so it is the password that gets refused, not an unknown name.
  const std::string header = Basic("prometheus:guess");
  for (auto _ : state) benchmark::DoNotOptimize(auth.Allows(header));
}
BENCHMARK(BM_BasicAuthWrongPassword)->Unit(benchmark::kMillisecond);

// A directory with a server certificate, its key, the CA and a web.yml naming them by relative
// path. It has to outlive whatever reads `path`.
struct Files {
  Files() : ca("Bench CA") {
    auto pair = ca.Issue("bench");
    dir.Write("server.crt", pair.certPem);
    dir.Write("server.key", pair.keyPem);
    dir.Write("ca.crt", ca.CertPem());
    path = dir.Write("web.yml",
                     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                     "  client_auth_type: VerifyClientCertIfGiven\n  client_ca_file: ca.crt\n"
                     "basic_auth_users:\n  prometheus: " +
                         Bcrypt("scrape-secret") + "\n");
  }
  testcert::TempDir dir;
  testcert::Authority ca;
  std::string path;
};

void BM_SourceUnchanged(benchmark::State& state) {
  Files files;
  http::WebConfigSource source(files.path);
  // Makes the initial call outside the loop, so the timed ones find files that have not changed
  // since.
  source.ForConnection();
  for (auto _ : state) benchmark::DoNotOptimize(source.ForConnection());
}
BENCHMARK(BM_SourceUnchanged);

void BM_SourceRebuild(benchmark::State& state) {
  Files files;
  auto config = http::LoadWebConfig(files.path);
  // `tls` is reached through `config`, which must stay alive for the loop. Loading happens once
  // above, so only building the TLS context is timed.
  const auto& tls = *std::get<http::WebConfig>(config).tls;
  for (auto _ : state) benchmark::DoNotOptimize(http::MakeTlsContext(tls, files.path));
}
BENCHMARK(BM_SourceRebuild)->Unit(benchmark::kMicrosecond);

}  // namespace
