/*
 * Defines the records for cluster state, lookup and count replies, with the JSON keys that fill
 * them. The lookup record takes its keys from the list it shares with the broker lookup, while the
 * other two list their own. The reply functions declared here decode into these records and send
 * gauges.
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
#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// Holds the state that is sent as the gauge value; it starts at 0, so a record made without input
// has a defined value.
struct Data {
  std::int64_t State = 0;
  bool operator==(const Data&) const = default;
};

using Cluster = Reply<"Cluster", collector::Data>;

// Its members carry the names BrokerFields expects, and here those eight are the whole record.
struct DataLookup {
  std::int64_t Condition = 0;
  std::string Ipv4;
  std::string Ipv6;
  std::int64_t Port = 0;
  float BrokerId = 0;
  std::string BrokerName;
  float LastConnTime = 0;
  std::int64_t Isproxy = 0;
  // Compares member by member, floats included, so a NaN in one of them would make a record
  // unequal to its own copy.
  bool operator==(const DataLookup&) const = default;
};

using ClusterLookup = Reply<"ClusterLookup", std::vector<DataLookup>>;

// AliveBroker serves twice: as a gauge of its own and, when above zero, as the reason for alive_up
// to be 1.
struct DataCount {
  std::int64_t AliveBroker = 0;
  std::int64_t AliveClient = 0;
};

using ClusterCount = Reply<"ClusterCount", DataCount>;

// The cluster monitor: the cluster state.
ReplyOutcome ClusterRelated(std::string_view replyBody, ReplyContext& context);
// The cluster lookup: each broker's condition as the cluster sees it.
ReplyOutcome ClusterLookupData(std::string_view replyBody, ReplyContext& context);
// The cluster count: alive brokers and clients, and alive_up, which is sent on
// every run, whatever the call's outcome.
ReplyOutcome ClusterCountData(std::string_view replyBody, ReplyContext& context);
// For a call that gave no reply to handle: sends alive_up as 0 and leaves out the two counts. Use
// it instead of ClusterCountData, not after it, or alive_up would be sent twice.
void ClusterCountCallFailed(metrics::MetricSink& sink);

}  // namespace collector

template <>
struct json::Fields<collector::Data> {
  using R = collector::Data;
  static constexpr std::string_view name = "collector.Data";
  static constexpr auto list = std::tuple{json::Field("state", &R::State)};
};
template <>
struct json::Fields<collector::DataLookup> {
  using R = collector::DataLookup;
  static constexpr std::string_view name = "collector.DataLookup";
  // A key added to the shared list needs a member of the matching name in this record as well.
  static constexpr auto list = collector::BrokerFields<R>();
};
template <>
struct json::Fields<collector::DataCount> {
  using R = collector::DataCount;
  static constexpr std::string_view name = "collector.DataCount";
  static constexpr auto list = std::tuple{json::Field("aliveBroker", &R::AliveBroker),
                                          json::Field("aliveClient", &R::AliveClient)};
};
