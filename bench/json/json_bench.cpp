// Decode throughput of a large broker-lookup reply (about 30 MB: the envelope
// and an array of broker records), through the record binder and, for scale,
// through the parser's own DOM on the same bytes.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "collector/broker_fields.hpp"
#include "json/json.hpp"

namespace {

struct DataLookupB {
  std::int64_t Condition = 0;
  std::string Ipv4, Ipv6;
  std::int64_t Port = 0;
  float BrokerId = 0;
  std::string BrokerName;
  float LastConnTime = 0;
  std::int64_t Isproxy = 0;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
};

struct BrokerLookup {
  std::int64_t Status = 0;
  std::string Msg;
  std::vector<DataLookupB> Data_;
};

}  // namespace

template <>
struct json::Fields<DataLookupB> {
  using R = DataLookupB;
  static constexpr std::string_view name = "collector.DataLookupB";
  // The broker lookup's own key table, so the benchmark binds what a scrape binds.
  static constexpr auto list = std::tuple_cat(collector::BrokerFields<R>(),
                                              std::tuple{json::Field("resultCode", &R::ResultCode),
                                                         json::Field("resultMsg", &R::ResultMsg)});
};

template <>
struct json::Fields<BrokerLookup> {
  static constexpr std::string_view name = "collector.BrokerLookup";
  static constexpr auto list =
      std::tuple{json::Field("status", &BrokerLookup::Status),
                 json::Field("msg", &BrokerLookup::Msg), json::Field("data", &BrokerLookup::Data_)};
};

namespace {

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
    benchmark::DoNotOptimize(reply.Data_.data());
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
