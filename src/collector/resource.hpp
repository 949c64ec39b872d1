/*
 * Describes one node's record and the key tables that tie its members to JSON keys; a reply's data
 * is a list of these records, and the handler turns each into gauges.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "collector/reply.hpp"
#include "collector/reply_context.hpp"
#include "json/json.hpp"
#include "sys/error.hpp"

namespace collector {

struct Net {
  std::int64_t DownFlow = 0;
  std::int64_t UpFlow = 0;
};

struct DataResourceMonitor {
  std::string NodeName;
  // Decoded with the node, but the gauges in resource.cpp read neither this nor ResultMsg.
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
  // Qualified because the member takes the type's own name, which hides the type inside this
  // struct.
  collector::Net Net;
};

using ResourceMonitor = Reply<"ResourceMonitor", std::vector<DataResourceMonitor>>;

}  // namespace collector

// A specialization must be declared before the first use that would instantiate it, so both stand
// ahead of the handler.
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

// The resource monitor: each node's network throughput, down and up.
ReplyOutcome ResourceMonitorData(std::string_view replyBody, ReplyContext& context);

}  // namespace collector
