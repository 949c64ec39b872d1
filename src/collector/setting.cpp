#include "collector/setting.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/procedure.hpp"
#include "collector/reply.hpp"

namespace collector {

// Only the four sizes are integers on the wire; every other number passes through
// a single-precision float, and its gauge shows the widened value.
struct DataSettingRead {
  std::string ClusterName;
  float LogFileSize = 0;
  float LogFileNum = 0;
  float TcpAcceptQueue = 0;
  float RequestServiceNum = 0;
  float ThreadPoolNum = 0;
  std::int64_t TcpRcvBufSize = 0;
  std::int64_t TcpSendBufSize = 0;
  float InactiveConnTimeout = 0;
  float AppendMessageMutex = 0;
  float ResponseConnPool = 0;
  float ResponseServiceNum = 0;
  float InactiveConnCleanTimeout = 0;
  float RegisterHeartbeatTime = 0;
  float ReplyTimeout = 0;
  float ConnTimeout = 0;
  std::int64_t CommitlogTotalSize = 0;
  float CommitlogDiskUtil = 0;
  float CommitlogAlarmAction = 0;
  std::int64_t ConsumequeueTotalSize = 0;
  float ConsumequeueDiskUtil = 0;
  float ConsumequeueAlarmAction = 0;
  float ConsumeOffsetSize = 0;
  float ConsumeOffsetAlarmAction = 0;
  float FileStatus = 0;
  float ThreadPollNum = 0;  // a key of its own, not a misspelling of ThreadPoolNum
  float MsgMaxSize = 0;     // the one key sent with a capital first letter
};

using SettingRead = Reply<"SettingRead", DataSettingRead>;

}  // namespace collector

template <>
struct json::Fields<collector::DataSettingRead> {
  using R = collector::DataSettingRead;
  static constexpr std::string_view name = "collector.DataSettingRead";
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

namespace {

template <auto member>
double settingValue(const DataSettingRead& settings) {
  return static_cast<double>(settings.*member);
}

struct SettingGauge {
  std::string_view name;
  double (*value)(const DataSettingRead&);
};

// In the order the gauges are sent; clusterName and replyTimeout have none.
constexpr std::array kSettingGauges{
    SettingGauge{"log_file_size", &settingValue<&DataSettingRead::LogFileSize>},
    SettingGauge{"log_file_num", &settingValue<&DataSettingRead::LogFileNum>},
    SettingGauge{"tcp_accept_queue", &settingValue<&DataSettingRead::TcpAcceptQueue>},
    SettingGauge{"request_service_num", &settingValue<&DataSettingRead::RequestServiceNum>},
    SettingGauge{"thread_pool_num", &settingValue<&DataSettingRead::ThreadPoolNum>},
    SettingGauge{"tcp_rcv_buf_size", &settingValue<&DataSettingRead::TcpRcvBufSize>},
    SettingGauge{"tcp_send_buf_size", &settingValue<&DataSettingRead::TcpSendBufSize>},
    SettingGauge{"inactive_conn_timeout", &settingValue<&DataSettingRead::InactiveConnTimeout>},
    SettingGauge{"append_message_mutex", &settingValue<&DataSettingRead::AppendMessageMutex>},
    SettingGauge{"response_conn_pool", &settingValue<&DataSettingRead::ResponseConnPool>},
    SettingGauge{"response_service_num", &settingValue<&DataSettingRead::ResponseServiceNum>},
    SettingGauge{"inactive_conn_clean_timeout",
                 &settingValue<&DataSettingRead::InactiveConnCleanTimeout>},
    SettingGauge{"register_heartbeat_time", &settingValue<&DataSettingRead::RegisterHeartbeatTime>},
    SettingGauge{"conn_timeout", &settingValue<&DataSettingRead::ConnTimeout>},
    SettingGauge{"commitlog_total_size", &settingValue<&DataSettingRead::CommitlogTotalSize>},
    SettingGauge{"commitlog_disk_util", &settingValue<&DataSettingRead::CommitlogDiskUtil>},
    SettingGauge{"commitlog_alarm_action", &settingValue<&DataSettingRead::CommitlogAlarmAction>},
    SettingGauge{"consumequeue_total_size", &settingValue<&DataSettingRead::ConsumequeueTotalSize>},
    SettingGauge{"consumequeue_disk_util", &settingValue<&DataSettingRead::ConsumequeueDiskUtil>},
    SettingGauge{"consumequeue_alarm_action",
                 &settingValue<&DataSettingRead::ConsumequeueAlarmAction>},
    SettingGauge{"consume_offset_size", &settingValue<&DataSettingRead::ConsumeOffsetSize>},
    SettingGauge{"consume_offset_alarm_action",
                 &settingValue<&DataSettingRead::ConsumeOffsetAlarmAction>},
    SettingGauge{"file_status", &settingValue<&DataSettingRead::FileStatus>},
    SettingGauge{"thread_poll_num", &settingValue<&DataSettingRead::ThreadPollNum>},
    SettingGauge{"msg_max_size", &settingValue<&DataSettingRead::MsgMaxSize>},
};

const std::array<metrics::DescPtr, kSettingGauges.size()>& settingDescs() {
  static const auto descs = [] {
    std::array<metrics::DescPtr, kSettingGauges.size()> out;
    for (std::size_t i = 0; i < kSettingGauges.size(); ++i) {
      out[i] = NewGaugeDesc(kSettingGauges[i].name);
    }
    return out;
  }();
  return descs;
}

}  // namespace

sys::MaybeError SettingReadData(std::string_view replyBody, metrics::MetricSink& sink) {
  const auto& descs = settingDescs();
  return HandleRecordReply<SettingRead>(
      "/setting/read", replyBody, sink, [&](const SettingRead& reply, metrics::MetricSink& out) {
        for (std::size_t i = 0; i < kSettingGauges.size(); ++i) {
          SendGauge(out, descs[i], kSettingGauges[i].value(reply.Data));
        }
      });
}

}  // namespace collector
