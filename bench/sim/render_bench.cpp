// Time to build one reply of the simulated cluster, the part of serving a
// request that grows with the cluster.
#include <benchmark/benchmark.h>

#include "cluster_model.hpp"
#include "text/gzip.hpp"

namespace {

const sim::ClusterShape kLarge{1000, 20, 100'000, 1000, 1};

void BM_LinkLookupReply(benchmark::State& state) {
  const sim::ClusterModel model(kLarge);
  std::uint64_t tick = 1;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = model.Render(sim::OperationId::kLinkLookup, tick++);
    bytes = reply.size();
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LinkLookupReply)->Unit(benchmark::kMillisecond);

// Every operation once, as one scrape of the exporter asks for them.
void BM_WholeScrapeOfReplies(benchmark::State& state) {
  const sim::ClusterModel model(kLarge);
  std::uint64_t tick = 1;
  for (auto _ : state) {
    for (const sim::Operation& op : sim::Operations()) {
      std::string reply = model.Render(op.id, tick);
      benchmark::DoNotOptimize(reply.data());
    }
    ++tick;
  }
}
BENCHMARK(BM_WholeScrapeOfReplies)->Unit(benchmark::kMillisecond);

void BM_LinkLookupGzip(benchmark::State& state) {
  const std::string reply = sim::ClusterModel(kLarge).Render(sim::OperationId::kLinkLookup, 0);
  for (auto _ : state) {
    std::string packed = reply;
    text::GzipInPlace(packed);
    benchmark::DoNotOptimize(packed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_LinkLookupGzip)->Unit(benchmark::kMillisecond);

}  // namespace
