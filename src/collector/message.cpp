/*
 * Decodes a list of per-broker message counts and sends two gauges for a broker, one for topics
 * and one for queues. The record and its field table come first because the list handler needs
 * both to decode the body. The handler then judges the reply's message text and runs the emit step
 * on the elements in order.
 */
#include "collector/message.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/procedure.hpp"
#include "collector/reply.hpp"

namespace collector {

struct DataMessageCount {
  std::string BrokerName;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
  // Single precision holds whole numbers exactly up to 16,777,216: a count of 16,777,217 is stored
  // as 16,777,216, and widening to the gauge's double does not bring the digit back.
  float TopicMsgNum = 0;
  float QueueMsgNum = 0;
};

using MessageCount = Reply<"MessageCount", std::vector<DataMessageCount>>;

}  // namespace collector

template <>
struct json::Fields<collector::DataMessageCount> {
  using R = collector::DataMessageCount;
  static constexpr std::string_view name = "collector.DataMessageCount";
  static constexpr auto list = std::tuple{
      json::Field("brokerName", &R::BrokerName), json::Field("resultCode", &R::ResultCode),
      json::Field("resultMsg", &R::ResultMsg), json::Field("topicMsgNum", &R::TopicMsgNum),
      json::Field("queueMsgNum", &R::QueueMsgNum)};
};

namespace collector {

sys::MaybeError MessageCountData(std::string_view replyBody, metrics::MetricSink& sink) {
  static const metrics::DescPtr topic = NewGaugeDesc("topic_msg_num", {"brokerName"});
  static const metrics::DescPtr queue = NewGaugeDesc("queue_msg_num", {"brokerName"});
  return HandleListReply<MessageCount>(
      "/message/count", replyBody, sink, [](DataMessageCount& broker, metrics::MetricSink& out) {
        // Copies the name because the next call still needs it; only the last use may move it out.
        SendGauge(out, topic, broker.TopicMsgNum, {broker.BrokerName});
        SendGauge(out, queue, broker.QueueMsgNum, {std::move(broker.BrokerName)});
      });
}

}  // namespace collector
