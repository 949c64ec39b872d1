/*
 * Turns the two link replies into gauges. Each handler passes its body to a shared helper that
 * decodes it, judges its message and only then runs the lambda that sends samples: one per link
 * for the lookup, four from a single object for the count. The gauge descriptors are function
 * statics, built on the first call and shared by later ones.
 */
#include "collector/link.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

namespace collector {

ReplyOutcome LinkLookupData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr speed =
      NewGaugeDesc("link_speed", {"queueName", "queueType", "destIP4", "destIP6", "destPort",
                                  "destQueueName", "resultCode", "resultMsg"});
  return HandleListReply<LinkLookup>(
      replyBody, context, [](DataLinkLookup& link, metrics::MetricSink& out) {
        // The texts can be moved out because the reply ends with the call and each is used once.
        // The values must keep the order of the label names above.
        SendGauge(out, speed, static_cast<double>(link.LinkSpeed),
                  {std::move(link.QueueName), FormatInt(link.QueueType), std::move(link.DestIP4),
                   std::move(link.DestIP6), std::move(link.DestPort), std::move(link.DestQueueName),
                   FormatInt(link.ResultCode), std::move(link.ResultMsg)});
      });
}

ReplyOutcome LinkCountData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr send = NewGaugeDesc("send_link_count");
  static const metrics::DescPtr local = NewGaugeDesc("local_link_count");
  static const metrics::DescPtr route = NewGaugeDesc("route_link_count");
  static const metrics::DescPtr total = NewGaugeDesc("link_total_count");
  return HandleRecordReply<LinkCount>(
      replyBody, context, [](const LinkCount& reply, metrics::MetricSink& out) {
        SendGauge(out, send, static_cast<double>(reply.Data.SendLinkCount));
        SendGauge(out, local, static_cast<double>(reply.Data.LocalLinkCount));
        SendGauge(out, route, static_cast<double>(reply.Data.RouteLinkCount));
        // Taken from the reply's own total, not added up from the three counts above.
        SendGauge(out, total, static_cast<double>(reply.Data.LinkTotalCount));
      });
}

}  // namespace collector
