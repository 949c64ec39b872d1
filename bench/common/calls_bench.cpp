// Client-side cost of the management API calls against a local HTTPS peer.
// The peer is a Python script, so wall time mostly measures it; the CPU
// column is the process's CPU (TLS handshakes on the engine's I/O threads,
// copying).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/call_engine.hpp"
#include "common/calls.hpp"
#include "common/client.hpp"
#include "https_peer.hpp"

namespace {

// The peer, the engine and one client for the whole run, as the exporter has
// them: the roots are read once, sessions the peer hands out are resumed.
// They end in the opposite order at exit, the peer's files with it.
struct Setup {
  Setup() {
    common::GlobalInit();
    setenv("SSL_CERT_FILE", peer.CertFile().c_str(), 1);
    common::ClientSettings settings;
    settings.Host = "127.0.0.1";
    settings.Port = std::to_string(peer.Port());
    client = std::make_unique<common::Client>(engine, settings);
  }
  common::testpeer::HttpsPeer peer;
  common::CallEngine engine;
  std::unique_ptr<common::Client> client;
};

const common::Client& PeerClient() {
  static Setup setup;
  return *setup.client;
}

void RunAll(benchmark::State& state, const std::vector<common::CallRequest>& calls) {
  const common::Client& client = PeerClient();
  std::size_t bytes = 0;
  for (auto _ : state) {
    common::RunCalls(client, calls, {}, [&](std::size_t, common::CallResult&& result) {
      if (result.error) state.SkipWithError(result.error->text.c_str());
      bytes += result.body.size();
    });
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// One scrape's worth of calls with small replies: the handshakes dominate.
void BM_ThirteenSmallCalls(benchmark::State& state) {
  RunAll(state, std::vector<common::CallRequest>(13, {"/bytes/200", R"({"brokerName":[]})"}));
}
BENCHMARK(BM_ThirteenSmallCalls)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// One large reply, as from a cluster with many links: the body copy path.
void BM_OneLargeReply(benchmark::State& state) { RunAll(state, {{"/bytes/20000000", ""}}); }
BENCHMARK(BM_OneLargeReply)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
