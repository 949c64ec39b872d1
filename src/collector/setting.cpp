/*
 * Turns the one settings record of a reply into a fixed series of gauges. A constant table pairs
 * each gauge name with a function that reads one member, and a parallel array holds the metric
 * descriptions, built from the same table. The handler walks both by index, so entry i of one must
 * belong to entry i of the other. To export another setting, add a row to the table; the array and
 * the loop take their length from it.
 */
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

// The member is a template argument, so each instantiation is a plain function of one signature
// and float and integer members fit the same table. A double holds every float exactly, but
// integers only up to 2^53: 9007199254740993 comes out as 9007199254740992.
template <auto member>
double SettingValue(const DataSettingRead& settings) {
  return static_cast<double>(settings.*member);
}

// A literal type with a plain function pointer, which lets the whole table be constexpr.
struct SettingGauge {
  std::string_view name;
  double (*value)(const DataSettingRead&);
};

// In the order the gauges are sent; clusterName and replyTimeout have none.
constexpr std::array kSettingGauges{
    SettingGauge{"log_file_size", &SettingValue<&DataSettingRead::LogFileSize>},
    SettingGauge{"log_file_num", &SettingValue<&DataSettingRead::LogFileNum>},
    SettingGauge{"tcp_accept_queue", &SettingValue<&DataSettingRead::TcpAcceptQueue>},
    SettingGauge{"request_service_num", &SettingValue<&DataSettingRead::RequestServiceNum>},
    SettingGauge{"thread_pool_num", &SettingValue<&DataSettingRead::ThreadPoolNum>},
    SettingGauge{"tcp_rcv_buf_size", &SettingValue<&DataSettingRead::TcpRcvBufSize>},
    SettingGauge{"tcp_send_buf_size", &SettingValue<&DataSettingRead::TcpSendBufSize>},
    SettingGauge{"inactive_conn_timeout", &SettingValue<&DataSettingRead::InactiveConnTimeout>},
    SettingGauge{"append_message_mutex", &SettingValue<&DataSettingRead::AppendMessageMutex>},
    SettingGauge{"response_conn_pool", &SettingValue<&DataSettingRead::ResponseConnPool>},
    SettingGauge{"response_service_num", &SettingValue<&DataSettingRead::ResponseServiceNum>},
    SettingGauge{"inactive_conn_clean_timeout",
                 &SettingValue<&DataSettingRead::InactiveConnCleanTimeout>},
    SettingGauge{"register_heartbeat_time", &SettingValue<&DataSettingRead::RegisterHeartbeatTime>},
    SettingGauge{"conn_timeout", &SettingValue<&DataSettingRead::ConnTimeout>},
    SettingGauge{"commitlog_total_size", &SettingValue<&DataSettingRead::CommitlogTotalSize>},
    SettingGauge{"commitlog_disk_util", &SettingValue<&DataSettingRead::CommitlogDiskUtil>},
    SettingGauge{"commitlog_alarm_action", &SettingValue<&DataSettingRead::CommitlogAlarmAction>},
    SettingGauge{"consumequeue_total_size", &SettingValue<&DataSettingRead::ConsumequeueTotalSize>},
    SettingGauge{"consumequeue_disk_util", &SettingValue<&DataSettingRead::ConsumequeueDiskUtil>},
    SettingGauge{"consumequeue_alarm_action",
                 &SettingValue<&DataSettingRead::ConsumequeueAlarmAction>},
    SettingGauge{"consume_offset_size", &SettingValue<&DataSettingRead::ConsumeOffsetSize>},
    SettingGauge{"consume_offset_alarm_action",
                 &SettingValue<&DataSettingRead::ConsumeOffsetAlarmAction>},
    SettingGauge{"file_status", &SettingValue<&DataSettingRead::FileStatus>},
    SettingGauge{"thread_poll_num", &SettingValue<&DataSettingRead::ThreadPollNum>},
    SettingGauge{"msg_max_size", &SettingValue<&DataSettingRead::MsgMaxSize>},
};

const std::array<metrics::DescPtr, kSettingGauges.size()>& SettingDescs() {
  // Initialised by the first caller, while concurrent callers wait; later scrapes reuse the same
  // descriptions.
  static const auto descs = [] {
    std::array<metrics::DescPtr, kSettingGauges.size()> out;
    for (std::size_t i = 0; i < kSettingGauges.size(); ++i) {
      // Filled by table index, which is what keeps descs[i] matched to kSettingGauges[i].
      out[i] = NewGaugeDesc(kSettingGauges[i].name);
    }
    return out;
  }();
  return descs;
}

}  // namespace

ReplyOutcome SettingReadData(std::string_view replyBody, ReplyContext& context) {
  // The reference stays valid after the call because the array is static.
  const auto& descs = SettingDescs();
  return HandleRecordReply<SettingRead>(
      replyBody, context, [&](const SettingRead& reply, metrics::MetricSink& out) {
        // Every row is sent without a test of its value, so a setting that holds 0 appears as a
        // gauge of 0.
        for (std::size_t i = 0; i < kSettingGauges.size(); ++i) {
          SendGauge(out, descs[i], kSettingGauges[i].value(reply.Data));
        }
      });
}

}  // namespace collector
