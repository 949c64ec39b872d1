/*
 * Declares the per-broker record of the message count reply, its JSON key table and the handler
 * that turns the decoded list into samples.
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

struct DataMessageCount {
  std::string BrokerName;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
  // A float holds every whole number exactly only up to 16,777,216; 16,777,217 already rounds to
  // 16,777,216, so larger counts are approximate. Widening to double later does not bring the lost
  // digits back.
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

// The message count: topic and queue messages held by each broker.
ReplyOutcome MessageCountData(std::string_view replyBody, ReplyContext& context);

}  // namespace collector
