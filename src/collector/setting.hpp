/*
 * Defines the settings record and the table that maps its JSON keys to members. The reply carries
 * a single record rather than a list, so its gauges need no label to tell records apart. A setting
 * passes through three places: a member here, its key in the field list, and a row in
 * setting.cpp's gauge table. A member left out of either of the last two still compiles, so change
 * them together.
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

// Only the four sizes are integers on the wire; every other number passes through
// a single-precision float, and its gauge shows the widened value.
struct DataSettingRead {
  // Text, so it could not go through SettingValue, which casts its member to double.
  std::string ClusterName;
  // A float holds whole numbers exactly only up to 2^24: 16777217 is stored as 16777216, and the
  // gauge shows that. Fractions are rounded too: 0.1 widens to about 0.10000000149.
  float LogFileSize = 0;
  float LogFileNum = 0;
  float TcpAcceptQueue = 0;
  float RequestServiceNum = 0;
  float ThreadPoolNum = 0;
  // Kept as a 64-bit integer, so it is not rounded to single precision before the gauge's
  // conversion to double.
  std::int64_t TcpRcvBufSize = 0;
  std::int64_t TcpSendBufSize = 0;
  float InactiveConnTimeout = 0;
  float AppendMessageMutex = 0;
  float ResponseConnPool = 0;
  float ResponseServiceNum = 0;
  float InactiveConnCleanTimeout = 0;
  float RegisterHeartbeatTime = 0;
  // Decoded, but no row of the gauge table reads it.
  float ReplyTimeout = 0;
  float ConnTimeout = 0;
  std::int64_t CommitlogTotalSize = 0;
  float CommitlogDiskUtil = 0;
  float CommitlogAlarmAction = 0;
  std::int64_t ConsumequeueTotalSize = 0;
  float ConsumequeueDiskUtil = 0;
  float ConsumequeueAlarmAction = 0;
  // Unlike the two total sizes above, this one is a float and is rounded beyond 2^24.
  float ConsumeOffsetSize = 0;
  float ConsumeOffsetAlarmAction = 0;
  float FileStatus = 0;
  float ThreadPollNum = 0;  // a key of its own, not a misspelling of ThreadPoolNum
  float MsgMaxSize = 0;     // the one key sent with a capital first letter
};

using SettingRead = Reply<"SettingRead", DataSettingRead>;

}  // namespace collector

// Has to be visible before anything instantiates json::Fields for this record, hence its place
// between the struct and the handler's declaration.
template <>
struct json::Fields<collector::DataSettingRead> {
  using R = collector::DataSettingRead;
  static constexpr std::string_view name = "collector.DataSettingRead";
  // Each entry binds a key to a member by pointer, so renaming a member leaves the key as it was.
  // Two pairs differ by little and are easy to cross: threadPoolNum with threadPollNum, and
  // inactiveConnTimeout with inactiveConnCleanTimeout.
  static constexpr auto list =
      std::tuple{json::Field("clusterName", &R::ClusterName),
                 json::Field("logFileSize", &R::LogFileSize),
                 json::Field("logFileNum", &R::LogFileNum),
                 json::Field("tcpAcceptQueue", &R::TcpAcceptQueue),
                 json::Field("requestServiceNum", &R::RequestServiceNum),
                 json::Field("threadPoolNum", &R::ThreadPoolNum),
                 json::Field("tcpRcvBufSize", &R::TcpRcvBufSize),
                 json::Field("tcpSendBufSize", &R::TcpSendBufSize),
                 json::Field("inactiveConnTimeout", &R::InactiveConnTimeout),
                 json::Field("appendMessageMutex", &R::AppendMessageMutex),
                 json::Field("responseConnPool", &R::ResponseConnPool),
                 json::Field("responseServiceNum", &R::ResponseServiceNum),
                 json::Field("inactiveConnCleanTimeout", &R::InactiveConnCleanTimeout),
                 json::Field("registerHeartbeatTime", &R::RegisterHeartbeatTime),
                 json::Field("replyTimeout", &R::ReplyTimeout),
                 json::Field("connTimeout", &R::ConnTimeout),
                 json::Field("commitlogTotalSize", &R::CommitlogTotalSize),
                 json::Field("commitlogDiskUtil", &R::CommitlogDiskUtil),
                 json::Field("commitlogAlarmAction", &R::CommitlogAlarmAction),
                 json::Field("consumequeueTotalSize", &R::ConsumequeueTotalSize),
                 json::Field("consumequeueDiskUtil", &R::ConsumequeueDiskUtil),
                 json::Field("consumequeueAlarmAction", &R::ConsumequeueAlarmAction),
                 json::Field("consumeOffsetSize", &R::ConsumeOffsetSize),
                 json::Field("consumeOffsetAlarmAction", &R::ConsumeOffsetAlarmAction),
                 json::Field("fileStatus", &R::FileStatus),
                 json::Field("threadPollNum", &R::ThreadPollNum),
                 json::Field("MsgMaxSize", &R::MsgMaxSize)};
};

namespace collector {

// The settings read: the cluster's configured settings, one gauge each.
ReplyOutcome SettingReadData(std::string_view replyBody, ReplyContext& context);

}  // namespace collector
