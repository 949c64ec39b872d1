/*
 * Sends two gauges for each broker in the message count reply; a non-empty list that comes without
 * the success text sends none.
 */
#include "collector/message_count.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

namespace collector {

ReplyOutcome MessageCountData(std::string_view replyBody, ReplyContext& context) {
  static const metrics::DescPtr topic = NewGaugeDesc("topic_msg_num", {"brokerName"});
  static const metrics::DescPtr queue = NewGaugeDesc("queue_msg_num", {"brokerName"});
  return HandleListReply<MessageCount>(
      replyBody, context, [](DataMessageCount& broker, metrics::MetricSink& out) {
        // The name is copied here because the next call still needs it and moves it out, so the
        // order of the two matters.
        SendGauge(out, topic, broker.TopicMsgNum, {broker.BrokerName});
        SendGauge(out, queue, broker.QueueMsgNum, {std::move(broker.BrokerName)});
      });
}

}  // namespace collector
