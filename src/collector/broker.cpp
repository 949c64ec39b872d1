/*
 * Turns three kinds of broker reply into gauges. Each function names its reply type, hands the
 * body to a shared handler with a callback that sends the samples, and returns the handler's
 * outcome unchanged.
 */
#include "collector/broker.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

namespace collector {

ReplyOutcome BrokerMonitorData(std::string_view replyBody, ReplyContext& context) {
  // Made on the first call and reused by later ones; the language makes this initialisation safe
  // when threads race to it.
  static const metrics::DescPtr monitor = NewGaugeDesc("broker_monitor", {"broker_name"});
  return HandleListReply<BrokerMonitor>(
      replyBody, context, [](DataMonitor& broker, metrics::MetricSink& out) {
        // The name is moved out of the decoded record, so nothing may read it after this call.
        SendGauge(out, monitor, static_cast<double>(broker.Condition),
                  {std::move(broker.BrokerName)});
      });
}

ReplyOutcome BrokerCountData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr registered = NewGaugeDesc("register_count");
  static const metrics::DescPtr aliveClient = NewGaugeDesc("alive_client");
  return HandleRecordReply<BrokerCount>(
      replyBody, context, [](const BrokerCount& reply, metrics::MetricSink& out) {
        SendGauge(out, registered, static_cast<double>(reply.Data.RegisterCount));
        SendGauge(out, aliveClient, static_cast<double>(reply.Data.AliveClient));
      });
}

ReplyOutcome BrokerLookupData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr lookup = NewGaugeDesc("broker_lookup", BrokerAddressLabelNames());
  return HandleListReply<BrokerLookup>(
      replyBody, context, [](DataLookupB& broker, metrics::MetricSink& out) {
        // The label values come from the partner of the function that gave the descriptor its
        // label names; the two must agree in number and order.
        SendGauge(out, lookup, static_cast<double>(broker.Condition), BrokerAddressLabels(broker));
      });
}

}  // namespace collector
