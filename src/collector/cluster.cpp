/*
 * Turns the cluster replies into gauge samples: the state, each broker's condition, and the alive
 * counts. The count differs from the others in that it also yields alive_up, a gauge that is sent
 * after a failure too. An internal helper decodes the count and returns an outcome, from which the
 * public function derives alive_up; a separate entry point covers a call that brought no reply.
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

sys::MaybeError ClusterRelated(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr state = NewGaugeDesc("cluster_state");
  return HandleRecordReply<Cluster>(replyBody, context,
                                    [](const Cluster& reply, metrics::MetricSink& out) {
                                      SendGauge(out, state, static_cast<double>(reply.Data.State));
                                    });
}

sys::MaybeError ClusterLookupData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr condition =
      NewGaugeDesc("cluster_condition", BrokerAddressLabelNames());
  return HandleListReply<ClusterLookup>(
      replyBody, context, [](DataLookup& broker, metrics::MetricSink& out) {
        SendGauge(out, condition, static_cast<double>(broker.Condition),
                  BrokerAddressLabels(broker));
      });
}

namespace {

// Both ClusterCountData and ClusterCountCallFailed send alive_up, so the descriptor is shared here
// instead of being a static inside one of them.
const metrics::DescPtr& AliveUpDesc() {
  static const metrics::DescPtr aliveUp = NewGaugeDesc("alive_up");
  return aliveUp;
}

struct ClusterCountOutcome {
  double aliveUp = 0;  // 1 when the cluster reports at least one alive broker
  sys::MaybeError error;
};

// The cluster count call itself; its outcome decides alive_up.
ClusterCountOutcome clusterCountData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr aliveBroker = NewGaugeDesc("alive_broker");
  static const metrics::DescPtr aliveClient = NewGaugeDesc("cluster_alive_client");
  ClusterCountOutcome outcome;
  // The lambda writes to the local outcome while the handler runs. If it is never invoked, aliveUp
  // keeps its initial 0.
  outcome.error = HandleRecordReply<ClusterCount>(
      replyBody, context, [&](const ClusterCount& reply, metrics::MetricSink& out) {
        SendGauge(out, aliveBroker, static_cast<double>(reply.Data.AliveBroker));
        SendGauge(out, aliveClient, static_cast<double>(reply.Data.AliveClient));
        // Three alive brokers give 1, and so does one; zero gives 0.
        outcome.aliveUp = reply.Data.AliveBroker > 0 ? 1 : 0;
      });
  return outcome;
}

}  // namespace

sys::MaybeError ClusterCountData(std::string_view replyBody, ReplyContext& context) {
  ClusterCountOutcome outcome = clusterCountData(replyBody, context);
  // An error overrides whatever the lambda stored, so a reply that fails after setting 1 still
  // reports 0.
  SendGauge(context.sink, AliveUpDesc(), outcome.error ? 0 : outcome.aliveUp);
  // A member of a local is not moved implicitly on return, so the std::move avoids a copy.
  return std::move(outcome.error);
}

void ClusterCountCallFailed(metrics::MetricSink& sink) { SendGauge(sink, AliveUpDesc(), 0); }

}  // namespace collector
