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

struct DataQueueCount {
  std::int64_t QueueTotalCount = 0;
};

using QueueCount = Reply<"QueueCount", std::vector<DataQueueCount>>;

}  // namespace collector

template <>
struct json::Fields<collector::DataQueueCount> {
  using R = collector::DataQueueCount;
  static constexpr std::string_view name = "collector.DataQueueCount";
  static constexpr auto list = std::tuple{json::Field("queueTotalCount", &R::QueueTotalCount)};
};

namespace collector {

// The queue count: the number of queues, from the first element of the list.
ReplyOutcome QueueCountData(std::string_view replyBody, ReplyContext& context);

}  // namespace collector
