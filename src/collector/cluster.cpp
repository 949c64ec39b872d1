#include "collector/cluster.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/broker_fields.hpp"
#include "collector/labels.hpp"
#include "collector/procedure.hpp"
#include "collector/reply.hpp"

namespace collector {

struct Data {
  std::int64_t State = 0;
};

using Cluster = Reply<"Cluster", collector::Data>;

struct DataLookup {
  std::int64_t Condition = 0;
  std::string Ipv4;
  std::string Ipv6;
  std::int64_t Port = 0;
  float BrokerId = 0;
  std::string BrokerName;
  float LastConnTime = 0;
  std::int64_t Isproxy = 0;
};

using ClusterLookup = Reply<"ClusterLookup", std::vector<DataLookup>>;

struct DataCount {
  std::int64_t AliveBroker = 0;
  std::int64_t AliveClient = 0;
};

using ClusterCount = Reply<"ClusterCount", DataCount>;

}  // namespace collector

template <>
struct json::Fields<collector::Data> {
  using R = collector::Data;
  static constexpr std::string_view name = "collector.Data";
  static constexpr auto list = std::tuple{json::Field("state", &R::State)};
};
template <>
struct json::Fields<collector::DataLookup> {
  using R = collector::DataLookup;
  static constexpr std::string_view name = "collector.DataLookup";
  static constexpr auto list = collector::BrokerFields<R>();
};
template <>
struct json::Fields<collector::DataCount> {
  using R = collector::DataCount;
  static constexpr std::string_view name = "collector.DataCount";
  static constexpr auto list = std::tuple{json::Field("aliveBroker", &R::AliveBroker),
                                          json::Field("aliveClient", &R::AliveClient)};
};

namespace collector {

sys::MaybeError ClusterRelated(std::string_view replyBody, metrics::MetricSink& sink) {
  static const metrics::DescPtr state = NewGaugeDesc("cluster_state");
  return HandleRecordReply<Cluster>("/cluster/monitor", replyBody, sink,
                                    [](const Cluster& reply, metrics::MetricSink& out) {
                                      SendGauge(out, state, static_cast<double>(reply.Data.State));
                                    });
}

sys::MaybeError ClusterLookupData(std::string_view replyBody, metrics::MetricSink& sink) {
  static const metrics::DescPtr condition =
      NewGaugeDesc("cluster_condition", BrokerAddressLabelNames());
  return HandleListReply<ClusterLookup>(
      "/cluster/lookup", replyBody, sink, [](DataLookup& broker, metrics::MetricSink& out) {
        SendGauge(out, condition, static_cast<double>(broker.Condition),
                  BrokerAddressLabels(broker));
      });
}

namespace {

const metrics::DescPtr& aliveUpDesc() {
  static const metrics::DescPtr aliveUp = NewGaugeDesc("alive_up");
  return aliveUp;
}

}  // namespace

struct ClusterCountOutcome {
  double aliveUp = 0;  // 1 when the cluster reports at least one alive broker
  sys::MaybeError error;
};

// The "/cluster/count" call itself; its outcome decides alive_up.
ClusterCountOutcome clusterCountData(std::string_view replyBody, metrics::MetricSink& sink) {
  static const metrics::DescPtr aliveBroker = NewGaugeDesc("alive_broker");
  static const metrics::DescPtr aliveClient = NewGaugeDesc("cluster_alive_client");
  ClusterCountOutcome outcome;
  outcome.error = HandleRecordReply<ClusterCount>(
      "/cluster/count", replyBody, sink, [&](const ClusterCount& reply, metrics::MetricSink& out) {
        SendGauge(out, aliveBroker, static_cast<double>(reply.Data.AliveBroker));
        SendGauge(out, aliveClient, static_cast<double>(reply.Data.AliveClient));
        outcome.aliveUp = reply.Data.AliveBroker > 0 ? 1 : 0;
      });
  return outcome;
}

sys::MaybeError ClusterCountData(std::string_view replyBody, metrics::MetricSink& sink) {
  ClusterCountOutcome outcome = clusterCountData(replyBody, sink);
  SendGauge(sink, aliveUpDesc(), outcome.error ? 0 : outcome.aliveUp);
  return std::move(outcome.error);
}

void ClusterCountCallFailed(metrics::MetricSink& sink) { SendGauge(sink, aliveUpDesc(), 0); }

}  // namespace collector
