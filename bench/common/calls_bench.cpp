// Client-side cost of the management API calls against a local HTTPS peer.
// The peer is a Python script, so wall time mostly measures it; the CPU
// column is the process's CPU (TLS handshakes on the call threads, copying).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/calls.hpp"
#include "common/settings.hpp"
#include "https_peer.hpp"

namespace {

common::testpeer::HttpsPeer& Peer() {
  static common::testpeer::HttpsPeer* peer = [] {
    common::GlobalInit();
    auto* p = new common::testpeer::HttpsPeer();
    setenv("SSL_CERT_FILE", p->CertFile().c_str(), 1);
    return p;
  }();
  return *peer;
}

void RunAll(benchmark::State& state, const std::vector<common::CallRequest>& calls) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    common::RunCalls(Peer().Address(), calls, {}, [&](std::size_t, common::CallResult&& result) {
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
