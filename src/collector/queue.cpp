#include "collector/queue.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

namespace collector {

// Gated as one record although its data is a list: only the success text counts.
// A successful reply with an empty list has no count to give, so it sends nothing
// and is no error.
ReplyOutcome QueueCountData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr total = NewGaugeDesc("queue_total_count");
  return HandleRecordReply<QueueCount>(
      replyBody, context, [](const QueueCount& reply, metrics::MetricSink& out) {
        if (reply.Data.empty()) return;
        SendGauge(out, total, static_cast<double>(reply.Data.front().QueueTotalCount));
      });
}

}  // namespace collector
