/*
 * Turns cluster replies into gauges for the state, the condition of each broker and the alive
 * counts. Two functions only pass a callback to the shared handler; the count also sends alive_up
 * itself, after the handler returns, and a separate function sends it as 0 when the call failed.
 */
#include "collector/cluster.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

namespace collector {

ReplyOutcome ClusterRelated(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr state = NewGaugeDesc("cluster_state");
  return HandleRecordReply<Cluster>(replyBody, context,
                                    [](const Cluster& reply, metrics::MetricSink& out) {
                                      SendGauge(out, state, static_cast<double>(reply.Data.State));
                                    });
}

ReplyOutcome ClusterLookupData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr condition =
      NewGaugeDesc("cluster_condition", BrokerAddressLabelNames());
  // The callback runs for one broker at a time, so a list of three brokers gives three samples
  // that differ in their labels.
  return HandleListReply<ClusterLookup>(
      replyBody, context, [](DataLookup& broker, metrics::MetricSink& out) {
        SendGauge(out, condition, static_cast<double>(broker.Condition),
                  BrokerAddressLabels(broker));
      });
}

namespace {

// Both paths that send alive_up take the descriptor from here, so they share one object whichever
// runs first.
const metrics::DescPtr& AliveUpDesc() {
  static const metrics::DescPtr aliveUp = NewGaugeDesc("alive_up");
  return aliveUp;
}

}  // namespace

// alive_up is sent whatever became of the reply: 1 when a used reply reports
// at least one alive broker.
ReplyOutcome ClusterCountData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr aliveBroker = NewGaugeDesc("alive_broker");
  static const metrics::DescPtr aliveClient = NewGaugeDesc("cluster_alive_client");
  // Stays 0 unless the callback runs, which is how a reply that is not used reports 0.
  double aliveUp = 0;
  ReplyOutcome outcome = HandleRecordReply<ClusterCount>(
      replyBody, context, [&](const ClusterCount& reply, metrics::MetricSink& out) {
        SendGauge(out, aliveBroker, static_cast<double>(reply.Data.AliveBroker));
        SendGauge(out, aliveClient, static_cast<double>(reply.Data.AliveClient));
        // Three alive brokers give 1, not 3; zero gives 0.
        aliveUp = reply.Data.AliveBroker > 0 ? 1 : 0;
      });
  // Must follow the handler, because the callback sets aliveUp by reference while the handler
  // runs.
  SendGauge(context.sink, AliveUpDesc(), aliveUp);
  return outcome;
}

void ClusterCountCallFailed(metrics::MetricSink& sink) { SendGauge(sink, AliveUpDesc(), 0); }

}  // namespace collector
