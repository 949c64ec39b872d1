/*
 * Declares what the two link replies decode into and the tables that tie JSON keys to members.
 * Both share one envelope, but the lookup's data is a list and the count's a single object, so
 * they go through different helpers. The collector namespace is closed and reopened because a
 * json::Fields specialisation cannot be declared inside it, and must follow the complete record
 * whose members it points to.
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

// LinkSpeed becomes the sample's value and every other member a label, so links that differ in any
// of those are separate series.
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

// One object for the whole reply, not one per link. The zeros keep a fresh record from holding
// indeterminate counts.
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
  // The strings are the keys on the wire and the pointers the members they fill: a member can be
  // renamed freely, a key only together with the reply format.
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

// The link lookup: each link's speed, labelled with both of its ends.
ReplyOutcome LinkLookupData(std::string_view replyBody, ReplyContext& context);
// The link count: link counts by kind and in total.
ReplyOutcome LinkCountData(std::string_view replyBody, ReplyContext& context);

}  // namespace collector
