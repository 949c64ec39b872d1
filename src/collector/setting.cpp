#include "collector/setting.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "collector/labels.hpp"
#include "collector/reply_handling.hpp"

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

sys::MaybeError SettingReadData(std::string_view replyBody, ReplyContext& context) {
  const auto& descs = settingDescs();
  return HandleRecordReply<SettingRead>(
      replyBody, context, [&](const SettingRead& reply, metrics::MetricSink& out) {
        for (std::size_t i = 0; i < kSettingGauges.size(); ++i) {
          SendGauge(out, descs[i], kSettingGauges[i].value(reply.Data));
        }
      });
}

}  // namespace collector
