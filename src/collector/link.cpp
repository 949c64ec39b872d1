#include "collector/link.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/procedure.hpp"
#include "collector/reply.hpp"

namespace collector {

struct DataLinkLookup {
  std::string QueueName;
  std::int64_t QueueType = 0;
  std::string DestIP4;
  std::string DestIP6;
  std::string DestPort;  // text on the wire, unlike the brokers' port
  std::int64_t LinkSpeed = 0;
  std::string DestQueueName;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
};

using LinkLookup = Reply<"LinkLookup", std::vector<DataLinkLookup>>;

struct DataLinkCount {
  std::int64_t SendLinkCount = 0;
  std::int64_t LocalLinkCount = 0;
  std::int64_t RouteLinkCount = 0;
  std::int64_t LinkTotalCount = 0;
};

using LinkCount = Reply<"LinkCount", DataLinkCount>;

}  // namespace collector

template <>
struct json::Fields<collector::DataLinkLookup> {
  using R = collector::DataLinkLookup;
  static constexpr std::string_view name = "collector.DataLinkLookup";
  static constexpr auto list = std::tuple{json::Field("queueName", &R::QueueName),
                                          json::Field("queueType", &R::QueueType),
                                          json::Field("destIP4", &R::DestIP4),
                                          json::Field("destIP6", &R::DestIP6),
                                          json::Field("destPort", &R::DestPort),
                                          json::Field("linkSpeed", &R::LinkSpeed),
                                          json::Field("destQueueName", &R::DestQueueName),
                                          json::Field("resultCode", &R::ResultCode),
                                          json::Field("resultMsg", &R::ResultMsg)};
};
template <>
struct json::Fields<collector::DataLinkCount> {
  using R = collector::DataLinkCount;
  static constexpr std::string_view name = "collector.DataLinkCount";
  static constexpr auto list = std::tuple{json::Field("sendLinkCount", &R::SendLinkCount),
                                          json::Field("localLinkCount", &R::LocalLinkCount),
                                          json::Field("routeLinkCount", &R::RouteLinkCount),
                                          json::Field("linkTotalCount", &R::LinkTotalCount)};
};

namespace collector {

sys::MaybeError LinkLookupData(std::string_view replyBody, metrics::MetricSink& sink) {
  static const metrics::DescPtr speed =
      NewGaugeDesc("link_speed", {"queueName", "queueType", "destIP4", "destIP6", "destPort",
                                  "destQueueName", "resultCode", "resultMsg"});
  return HandleListReply<LinkLookup>(
      "/link/lookup", replyBody, sink, [](DataLinkLookup& link, metrics::MetricSink& out) {
        SendGauge(out, speed, static_cast<double>(link.LinkSpeed),
                  {std::move(link.QueueName), FormatInt(link.QueueType), std::move(link.DestIP4),
                   std::move(link.DestIP6), std::move(link.DestPort), std::move(link.DestQueueName),
                   FormatInt(link.ResultCode), std::move(link.ResultMsg)});
      });
}

sys::MaybeError LinkCountData(std::string_view replyBody, metrics::MetricSink& sink) {
  static const metrics::DescPtr send = NewGaugeDesc("send_link_count");
  static const metrics::DescPtr local = NewGaugeDesc("local_link_count");
  static const metrics::DescPtr route = NewGaugeDesc("route_link_count");
  static const metrics::DescPtr total = NewGaugeDesc("link_total_count");
  return HandleRecordReply<LinkCount>(
      "/link/count", replyBody, sink, [](const LinkCount& reply, metrics::MetricSink& out) {
        SendGauge(out, send, static_cast<double>(reply.Data.SendLinkCount));
        SendGauge(out, local, static_cast<double>(reply.Data.LocalLinkCount));
        SendGauge(out, route, static_cast<double>(reply.Data.RouteLinkCount));
        SendGauge(out, total, static_cast<double>(reply.Data.LinkTotalCount));
      });
}

}  // namespace collector
