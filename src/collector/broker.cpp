#include "collector/broker.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/procedure.hpp"

namespace collector {

sys::MaybeError BrokerMonitorData(std::string_view path, std::string_view replyBody,
                                  metrics::MetricSink& sink) {
  static const metrics::DescPtr monitor = NewGaugeDesc("broker_monitor", {"broker_name"});
  return HandleListReply<BrokerMonitor>(
      path, replyBody, sink, [](DataMonitor& broker, metrics::MetricSink& out) {
        SendGauge(out, monitor, static_cast<double>(broker.Condition),
                  {std::move(broker.BrokerName)});
      });
}

sys::MaybeError BrokerCountData(std::string_view path, std::string_view replyBody,
                                metrics::MetricSink& sink) {
  static const metrics::DescPtr registered = NewGaugeDesc("register_count");
  static const metrics::DescPtr aliveClient = NewGaugeDesc("alive_client");
  return HandleRecordReply<BrokerCount>(
      path, replyBody, sink, [](const BrokerCount& reply, metrics::MetricSink& out) {
        SendGauge(out, registered, static_cast<double>(reply.Data.RegisterCount));
        SendGauge(out, aliveClient, static_cast<double>(reply.Data.AliveClient));
      });
}

sys::MaybeError BrokerLookupData(std::string_view path, std::string_view replyBody,
                                 metrics::MetricSink& sink) {
  static const metrics::DescPtr lookup = NewGaugeDesc("broker_lookup", BrokerAddressLabelNames());
  return HandleListReply<BrokerLookup>(
      path, replyBody, sink, [](DataLookupB& broker, metrics::MetricSink& out) {
        SendGauge(out, lookup, static_cast<double>(broker.Condition), BrokerAddressLabels(broker));
      });
}

}  // namespace collector
