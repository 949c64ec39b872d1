#include "collector/resource.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/procedure.hpp"
#include "collector/reply.hpp"

namespace collector {

struct Net {
  std::int64_t DownFlow = 0;
  std::int64_t UpFlow = 0;
};

struct DataResourceMonitor {
  std::string NodeName;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
  collector::Net Net;
};

using ResourceMonitor = Reply<"ResourceMonitor", std::vector<DataResourceMonitor>>;

}  // namespace collector

template <>
struct json::Fields<collector::Net> {
  using R = collector::Net;
  static constexpr std::string_view name = "collector.Net";
  static constexpr auto list =
      std::tuple{json::Field("downFlow", &R::DownFlow), json::Field("upFlow", &R::UpFlow)};
};
template <>
struct json::Fields<collector::DataResourceMonitor> {
  using R = collector::DataResourceMonitor;
  static constexpr std::string_view name = "collector.DataResourceMonitor";
  static constexpr auto list =
      std::tuple{json::Field("nodeName", &R::NodeName), json::Field("resultCode", &R::ResultCode),
                 json::Field("resultMsg", &R::ResultMsg), json::Field("net", &R::Net)};
};

namespace collector {

sys::MaybeError ResourceMonitorData(std::string_view replyBody, metrics::MetricSink& sink) {
  static constexpr std::string_view kNote = "instant bytes/sec from Quarvel /resource/monitor";
  static const metrics::DescPtr down = NewGaugeDescNoted("down_flow_bytes", kNote, {"nodeName"});
  static const metrics::DescPtr up = NewGaugeDescNoted("up_flow_bytes", kNote, {"nodeName"});
  return HandleListReply<ResourceMonitor>(
      "/resource/monitor", replyBody, sink,
      [](DataResourceMonitor& node, metrics::MetricSink& out) {
        SendGauge(out, down, static_cast<double>(node.Net.DownFlow), {node.NodeName});
        SendGauge(out, up, static_cast<double>(node.Net.UpFlow), {std::move(node.NodeName)});
      });
}

}  // namespace collector
