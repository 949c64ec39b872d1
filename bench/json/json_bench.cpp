// Decode throughput of a large broker-lookup reply (about 30 MB: the envelope
// and an array of broker records), through the record binder and, for scale,
// through the parser's own DOM on the same bytes.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <string>

#include "collector/broker.hpp"
#include "json/json.hpp"

namespace {

// The broker lookup's own reply record, so the benchmark binds what a scrape binds.
using collector::BrokerLookup;

const std::string& Reply() {
  static const std::string body = [] {
    std::string s = R"({"status":0,"msg":"\u6210\u529f","data":[)";
    for (int i = 0; s.size() < 30'000'000; ++i) {
      if (i > 0) s += ',';
      const std::string n = std::to_string(i);
      s += R"({"condition":)" + std::to_string(i % 3) + R"(,"ipv4":"10.)" +
           std::to_string(i % 256) + "." + std::to_string(i / 256 % 256) +
           R"(.7","ipv6":"fe80::1:)" + n + R"(","port":9601,"brokerId":)" + n +
           R"(,"brokerName":"broker-)" + n +
           R"(","lastConnTime":1718000000.5,"isproxy":0,"resultCode":0,"resultMsg":"ok"})";
    }
    s += "]}";
    return s;
  }();
  return body;
}

void BM_DecodeIntoRecords(benchmark::State& state) {
  const std::string& body = Reply();
  for (auto _ : state) {
    BrokerLookup reply;
    auto err = json::Decode(body, reply);
    if (err) state.SkipWithError(err->text.c_str());
    benchmark::DoNotOptimize(reply.Data.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_ParseIntoValue(benchmark::State& state) {
  const std::string& body = Reply();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(body);
    benchmark::DoNotOptimize(v.as_object().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_DecodeIntoRecords)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ParseIntoValue)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
