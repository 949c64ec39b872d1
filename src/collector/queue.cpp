#include "collector/queue.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/procedure.hpp"
#include "collector/reply.hpp"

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

// Gated as one record although its data is a list: only the success text counts.
// A successful reply with an empty list has no count to give, so it sends nothing
// and is no error.
sys::MaybeError QueueCountData(std::string_view replyBody, metrics::MetricSink& sink) {
  static const metrics::DescPtr total = NewGaugeDesc("queue_total_count");
  return HandleRecordReply<QueueCount>(
      "/queue/count", replyBody, sink, [](const QueueCount& reply, metrics::MetricSink& out) {
        if (reply.Data.empty()) return;
        SendGauge(out, total, static_cast<double>(reply.Data.front().QueueTotalCount));
      });
}

}  // namespace collector
