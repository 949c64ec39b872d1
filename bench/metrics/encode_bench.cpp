// Encoding and gathering a large scrape: 1,000,000 samples with 6 labels each,
// in 10 families of 100,000.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#include "metrics/metrics.hpp"
#include "metrics/proto_format.hpp"
#include "metrics/proto_text_format.hpp"
#include "metrics/text_format.hpp"
#include "text/gzip.hpp"

namespace metrics {
namespace {

constexpr int kFamilies = 10;
constexpr int kPerFamily = 100'000;
// Comes to 10 * 100,000 = 1,000,000, and serves both as the reserve size and as the items counted
// per iteration, so the rates hold only while MakeSamples fills each family completely.
constexpr int kSamples = kFamilies * kPerFamily;

std::vector<DescPtr> Descs() {
  std::vector<DescPtr> descs;
  for (int f = 0; f < kFamilies; ++f) {
    descs.push_back(NewDesc("quarvel_exporter_link_metric_" + std::to_string(f),
                            "Gauge metric with link_metric_" + std::to_string(f),
                            {"queueName", "broker_name", "destIP4", "destPort", "node", "type"}));
  }
  return descs;
}

// Samples in a shuffled order, as concurrent scrape tasks would deliver them.
std::vector<Sample> MakeSamples(const std::vector<DescPtr>& descs) {
  std::vector<Sample> samples;
  samples.reserve(kSamples);
  for (int f = 0; f < kFamilies; ++f) {
    for (int i = 0; i < kPerFamily; ++i) {
      samples.push_back(MustNewConstMetric(
          descs[f], i * 1.5,
          {"queue.orders." + std::to_string(i), "broker-" + std::to_string(i % 1000),
           "10.0." + std::to_string(i % 250) + "." + std::to_string(i % 200),
           std::to_string(5000 + i % 3000), "node-" + std::to_string(i % 1000),
           i % 2 == 0 ? "in" : "out"}));
    }
  }
  // The fixed seed gives the same order in every run of one build, so timings stay comparable.
  std::shuffle(samples.begin(), samples.end(), std::mt19937(42));
  return samples;
}

// Hands its samples over by moving them, so one fill serves one gather. Whoever gathers again must
// refill `samples` first, or the collector sends nothing.
class OneShot final : public Collector {
 public:
  std::vector<Sample> samples;
  void Describe(DescSink&) override {}
  void Collect(MetricSink& sink, const GatherContext&) override {
    for (Sample& s : samples) sink.Send(std::move(s));
    samples.clear();
  }
};

// Fills the collector and gathers once in the constructor. Afterwards the collector is empty and
// `gathered` holds the sorted result the encoders read.
struct Scrape {
  std::shared_ptr<OneShot> collector = std::make_shared<OneShot>();
  Registry registry;
  Gathered gathered;
  Scrape() {
    registry.Register(collector);
    collector->samples = MakeSamples(Descs());
    gathered = registry.Gather();
  }
};

// Built on the first call and then shared read-only. Callers fetch it before their timed loop, so
// building a million samples is not measured.
const Scrape& Gathered1M() {
  static const Scrape scrape;
  return scrape;
}

// Times an allocation plus a plain copy of that many bytes and keeps the fastest of five rounds,
// which drops rounds disturbed by other work. The clock is read before the copy is freed.
double SecondsToCopy(std::size_t bytes) {
  const std::string source(bytes, 'x');
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::string copy(source);
    benchmark::DoNotOptimize(copy.data());
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// The encoder is a template argument, so one body measures every format whose function has this
// signature.
template <void (*EncodeFn)(const std::vector<MetricFamily>&, std::string&)>
void BM_Encode(benchmark::State& state) {
  const auto& families = Gathered1M().gathered.families;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A fresh string each round means its growth from empty, and its release, count towards the
    // encoding time.
    std::string out;
    EncodeFn(families, out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
  // The rate is samples per second over all iterations, and kInvert turns it into seconds per
  // sample. An iteration of 0.2 s gives 5,000,000 per second, inverted 2e-7, which is 200 ns.
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(kSamples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Runs after the timed loop and puts the encoding time next to the cost of merely copying output
  // of the same size.
  state.counters["copy_ms"] = SecondsToCopy(bytes) * 1e3;
}
BENCHMARK(BM_Encode<EncodeText>)->Name("EncodeText")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode<EncodeProtoDelimited>)
    ->Name("EncodeProtoDelimited")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode<EncodeProtoText>)->Name("EncodeProtoText")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encode<EncodeProtoCompactText>)
    ->Name("EncodeProtoCompactText")
    ->Unit(benchmark::kMillisecond);

void BM_EncodeTextAndGzip(benchmark::State& state) {
  const auto& families = Gathered1M().gathered.families;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    EncodeText(families, out);
    // Replaces the text with its compressed form, so `bytes` below is the compressed size.
    text::GzipInPlace(out);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.counters["gz_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_EncodeTextAndGzip)->Unit(benchmark::kMillisecond);

void BM_GatherAndSort(benchmark::State& state) {
  const std::vector<DescPtr> descs = Descs();
  const std::vector<Sample> prototype = MakeSamples(descs);
  auto collector = std::make_shared<OneShot>();
  Registry registry;
  registry.Register(collector);
  for (auto _ : state) {
    state.PauseTiming();
    // The previous gather emptied the collector, so each round gets a new copy of the prototype
    // while the clock is stopped.
    collector->samples = prototype;
    state.ResumeTiming();
    Gathered gathered = registry.Gather();
    benchmark::DoNotOptimize(gathered.families.data());
    state.PauseTiming();
    gathered = {};  // freeing is not part of the gather
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(kSamples),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GatherAndSort)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace metrics
