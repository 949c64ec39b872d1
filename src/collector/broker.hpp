/*
 * Defines the records that broker replies are decoded into, and the tables that tie each JSON key
 * to a member. Reply wraps a record, or a vector of records for a list, under a name of its own.
 * The Fields specialisations stand between the types and the functions, at global scope, because a
 * specialisation cannot be declared inside the unrelated namespace collector.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "collector/broker_fields.hpp"
#include "collector/reply.hpp"
#include "collector/reply_context.hpp"
#include "json/json.hpp"
#include "sys/error.hpp"

namespace collector {

// One element of the monitor list; its name becomes the label and its condition the sample value.
struct DataMonitor {
  std::string BrokerName;
  std::int64_t Condition = 0;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
};

using BrokerMonitor = Reply<"BrokerMonitor", std::vector<DataMonitor>>;

// A single record rather than a list, so its reply gives one sample for each gauge and needs no
// labels.
struct DataBrokerCount {
  std::int64_t RegisterCount = 0;
  std::int64_t OfflineCount = 0;
  std::int64_t AliveClient = 0;
};

using BrokerCount = Reply<"BrokerCount", DataBrokerCount>;

// The first eight members must keep exactly these names, since BrokerFields takes their addresses
// by name; renaming one here stops the build.
struct DataLookupB {
  std::int64_t Condition = 0;
  std::string Ipv4;
  std::string Ipv6;
  std::int64_t Port = 0;
  float BrokerId = 0;
  std::string BrokerName;
  float LastConnTime = 0;
  std::int64_t Isproxy = 0;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
};

using BrokerLookup = Reply<"BrokerLookup", std::vector<DataLookupB>>;

}  // namespace collector

// A new member is not decoded by being declared above: it also needs an entry in this list, with
// the key spelled as in the JSON.
template <>
struct json::Fields<collector::DataMonitor> {
  using R = collector::DataMonitor;
  static constexpr std::string_view name = "collector.DataMonitor";
  static constexpr auto list = std::tuple{
      json::Field("brokerName", &R::BrokerName), json::Field("condition", &R::Condition),
      json::Field("resultCode", &R::ResultCode), json::Field("resultMsg", &R::ResultMsg)};
};
template <>
struct json::Fields<collector::DataBrokerCount> {
  using R = collector::DataBrokerCount;
  static constexpr std::string_view name = "collector.DataBrokerCount";
  static constexpr auto list = std::tuple{json::Field("registerCount", &R::RegisterCount),
                                          json::Field("offlineCount", &R::OfflineCount),
                                          json::Field("aliveClient", &R::AliveClient)};
};
template <>
struct json::Fields<collector::DataLookupB> {
  using R = collector::DataLookupB;
  static constexpr std::string_view name = "collector.DataLookupB";
  // Joins the eight shared broker keys with the two result keys, ten in all, so a change to the
  // shared keys reaches the cluster lookup too.
  static constexpr auto list = std::tuple_cat(collector::BrokerFields<R>(),
                                              std::tuple{json::Field("resultCode", &R::ResultCode),
                                                         json::Field("resultMsg", &R::ResultMsg)});
};

namespace collector {

// The broker monitor: each broker's condition by name.
ReplyOutcome BrokerMonitorData(std::string_view replyBody, ReplyContext& context);
// The broker count: registered brokers and alive clients.
ReplyOutcome BrokerCountData(std::string_view replyBody, ReplyContext& context);
// The broker lookup: each broker's condition as the broker lookup sees it.
ReplyOutcome BrokerLookupData(std::string_view replyBody, ReplyContext& context);

}  // namespace collector
