/*
 * Turns each node of a decoded resource reply into two gauges, down flow and up flow, labelled
 * with the node's name; their descriptions are built once, on the first call.
 */
#include "collector/resource.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

namespace collector {

ReplyOutcome ResourceMonitorData(std::string_view replyBody, ReplyContext& context) {
  static constexpr std::string_view kNote = "instant bytes/sec from Quarvel /resource/monitor";
  static const metrics::DescPtr down = NewGaugeDescNoted("down_flow_bytes", kNote, {"nodeName"});
  static const metrics::DescPtr up = NewGaugeDescNoted("up_flow_bytes", kNote, {"nodeName"});
  return HandleListReply<ResourceMonitor>(
      replyBody, context, [](DataResourceMonitor& node, metrics::MetricSink& out) {
        SendGauge(out, down, static_cast<double>(node.Net.DownFlow), {node.NodeName});
        // The name is moved only at its last use; a gauge added below would be labelled with a
        // moved-from string.
        SendGauge(out, up, static_cast<double>(node.Net.UpFlow), {std::move(node.NodeName)});
      });
}

}  // namespace collector
