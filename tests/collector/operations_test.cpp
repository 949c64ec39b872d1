// What each operation makes of a successful reply: its gauges, their order,
// labels and values, and the values that fail a whole reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "capture.hpp"

namespace collector::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A successful reply of one operation and everything it must yield.
struct SampleCase {
  // CaseName turns each character that is not a letter or digit into '_' to make the test's name.
  // Names that differ only in such characters would collide, and GoogleTest refuses duplicates.
  std::string name;
  std::string key;
  // The raw JSON of the envelope's data member, not the whole reply: Ok pastes it in unchanged, so
  // it must be a complete JSON value.
  std::string data;
  std::vector<std::string> lines;  // the samples, in the order sent
  std::vector<std::string> helps;  // of the first samples, when checked
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SampleCase; without it a failing case would be shown as a dump of the struct's bytes.
void PrintTo(const SampleCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest builds a new fixture for each case, so the sink and the captured log start empty and
// the exact counts below hold whatever ran before.
class SampleTest : public ReplyTest, public ::testing::WithParamInterface<SampleCase> {};

TEST_P(SampleTest, GaugesInOrderWithTheirLabelsAndValues) {
  const SampleCase& c = GetParam();
  EXPECT_EQ(Handle(c.key, Ok(c.data)), std::nullopt);
  EXPECT_TRUE(succeeded);
  EXPECT_THAT(sink.Lines(), ElementsAreArray(c.lines));
  // An empty helps skips the loop; one longer than the samples must stop here, since the loop
  // indexes samples by position.
  ASSERT_GE(sink.samples.size(), c.helps.size());
  for (std::size_t i = 0; i < c.helps.size(); ++i)
    EXPECT_EQ(sink.samples[i].desc->help, c.helps[i]);
  // A handled reply logs exactly one line. This has to be an ASSERT, because the next check reads
  // element 0.
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_THAT(LogLines()[0], HasSubstr(" success\""));
}

// Missing fields still yield samples, with zeros and empty labels: the link that holds just
// resultCode -1 keeps all eight labels and gets the value 0, and an empty object gives four link
// counts of 0. Message counts pass through a 32-bit float before they become doubles: 16777217 is
// 2^24 + 1 and comes out as 16777216, 0.1 comes out as 0.10000000149011612, and 12.5 is exact.
// Fields without a gauge, such as offlineCount, leave no sample.
INSTANTIATE_TEST_SUITE_P(
    Operations, SampleTest,
    ::testing::Values(
        SampleCase{"broker count",
                   "BrokerCountData",
                   R"({"registerCount":4,"offlineCount":1,"aliveClient":12})",
                   {"quarvel_exporter_register_count 4", "quarvel_exporter_alive_client 12"},
                   {}},
        SampleCase{"link labels",
                   "LinkLookupData",
                   R"([{"queueName":"q1","queueType":2,"destIP4":"10.0.0.2","destIP6":"",)"
                   R"("destPort":"9601","linkSpeed":300,"destQueueName":"q2",)"
                   R"("resultCode":0,"resultMsg":"ok"},{"resultCode":-1}])",
                   {"quarvel_exporter_link_speed{queueName=q1,queueType=2,destIP4=10.0.0.2,"
                    "destIP6=,destPort=9601,destQueueName=q2,resultCode=0,resultMsg=ok} 300",
                    "quarvel_exporter_link_speed{queueName=,queueType=0,destIP4=,destIP6=,"
                    "destPort=,destQueueName=,resultCode=-1,resultMsg=} 0"},
                   {}},
        SampleCase{"link counts of an empty object",
                   "LinkCountData",
                   "{}",
                   {"quarvel_exporter_send_link_count 0", "quarvel_exporter_local_link_count 0",
                    "quarvel_exporter_route_link_count 0", "quarvel_exporter_link_total_count 0"},
                   {}},
        SampleCase{
            "link counts in order",
            "LinkCountData",
            R"({"sendLinkCount":1,"localLinkCount":2,"routeLinkCount":3,"linkTotalCount":6})",
            {"quarvel_exporter_send_link_count 1", "quarvel_exporter_local_link_count 2",
             "quarvel_exporter_route_link_count 3", "quarvel_exporter_link_total_count 6"},
            {}},
        SampleCase{"message counts in pairs",
                   "MessageCountData",
                   R"([{"brokerName":"b1","topicMsgNum":12.5,"queueMsgNum":16777217},)"
                   R"({"brokerName":"b2","topicMsgNum":0.1,"queueMsgNum":3,"resultCode":0}])",
                   {"quarvel_exporter_topic_msg_num{brokerName=b1} 12.5",
                    "quarvel_exporter_queue_msg_num{brokerName=b1} 16777216",
                    "quarvel_exporter_topic_msg_num{brokerName=b2} 0.10000000149011612",
                    "quarvel_exporter_queue_msg_num{brokerName=b2} 3"},
                   {}},
        SampleCase{"resource flows in pairs",
                   "ResourceMonitorData",
                   R"([{"nodeName":"n1","net":{"downFlow":1048576,"upFlow":2048}},)"
                   R"({"nodeName":"n2","resultCode":0,"resultMsg":""}])",
                   {"quarvel_exporter_down_flow_bytes{nodeName=n1} 1048576",
                    "quarvel_exporter_up_flow_bytes{nodeName=n1} 2048",
                    "quarvel_exporter_down_flow_bytes{nodeName=n2} 0",
                    "quarvel_exporter_up_flow_bytes{nodeName=n2} 0"},
                   {"Gauge metric with down_flow_bytes (instant bytes/sec from Quarvel "
                    "/resource/monitor)",
                    "Gauge metric with up_flow_bytes (instant bytes/sec from Quarvel "
                    "/resource/monitor)"}}),
    CaseName<SampleCase>);

// Holds no expected error text: a case passes on any error, so the value it names has to be the
// sole thing wrong with its data.
struct BadValueCase {
  std::string name;
  std::string key;
  std::string data;
};

class BadValueTest : public ReplyTest, public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(BadValueTest, FailsTheWholeReply) {
  EXPECT_TRUE(Handle(GetParam().key, Ok(GetParam().data)).has_value());
  // No sample may leave before the whole list has decoded. In the downFlow case the first record,
  // nodeName a, is valid and the second is not, and even the first must yield nothing.
  EXPECT_THAT(sink.samples, IsEmpty());
}

// Numbers are judged by how they are written, not just by their value: 1e3 equals 1000 but is
// refused for the integer tcpRcvBufSize. A field that feeds no gauge, such as clusterName, is
// still checked for its type. Numbers are not converted to strings either: destPort has to come
// quoted, and expiryTime cannot be a bare 20251231.
INSTANTIATE_TEST_SUITE_P(
    Fields, BadValueTest,
    ::testing::Values(
        BadValueCase{"destPort as a number", "LinkLookupData", R"([{"destPort":9601}])"},
        BadValueCase{"linkSpeed with a fraction", "LinkLookupData", R"([{"linkSpeed":12.5}])"},
        BadValueCase{"downFlow with a fraction", "ResourceMonitorData",
                     R"([{"nodeName":"a"},{"net":{"downFlow":1048576.5}}])"},
        BadValueCase{"net as a list", "ResourceMonitorData", R"([{"net":[]}])"},
        BadValueCase{"unused setting of the wrong kind", "SettingReadData", R"({"clusterName":1})"},
        BadValueCase{"integer setting with an exponent", "SettingReadData",
                     R"({"tcpRcvBufSize":1e3})"},
        BadValueCase{"count as a boolean", "LinkCountData", R"({"linkTotalCount":true})"},
        BadValueCase{"expiry as a number", "LicenseGetInfoData", R"({"expiryTime":20251231})"}),
    CaseName<BadValueCase>);

// The order is the order of sending, and each entry pairs by index with a value in
// SettingsGaugesInOrder. thread_pool_num and thread_poll_num are two distinct gauges, at indexes 4
// and 23, fed by threadPoolNum and threadPollNum; neither is a misspelling to merge into the
// other.
constexpr const char* kSettingGauges[] = {"log_file_size",
                                          "log_file_num",
                                          "tcp_accept_queue",
                                          "request_service_num",
                                          "thread_pool_num",
                                          "tcp_rcv_buf_size",
                                          "tcp_send_buf_size",
                                          "inactive_conn_timeout",
                                          "append_message_mutex",
                                          "response_conn_pool",
                                          "response_service_num",
                                          "inactive_conn_clean_timeout",
                                          "register_heartbeat_time",
                                          "conn_timeout",
                                          "commitlog_total_size",
                                          "commitlog_disk_util",
                                          "commitlog_alarm_action",
                                          "consumequeue_total_size",
                                          "consumequeue_disk_util",
                                          "consumequeue_alarm_action",
                                          "consume_offset_size",
                                          "consume_offset_alarm_action",
                                          "file_status",
                                          "thread_poll_num",
                                          "msg_max_size"};

TEST_F(ReplyTest, SettingsGaugesInOrder) {
  // Every field gets its own value so a swapped or misread key shows.
  const std::string data =
      R"({"clusterName":"c1","logFileSize":1,"logFileNum":2,"tcpAcceptQueue":3,)"
      R"("requestServiceNum":4,"threadPoolNum":5,"tcpRcvBufSize":65536,"tcpSendBufSize":7,)"
      R"("inactiveConnTimeout":8,"appendMessageMutex":9,"responseConnPool":10,)"
      R"("responseServiceNum":11,"inactiveConnCleanTimeout":12,"registerHeartbeatTime":13,)"
      R"("replyTimeout":99,"connTimeout":14,"commitlogTotalSize":9007199254740993,)"
      R"("commitlogDiskUtil":0.85,"commitlogAlarmAction":16,"consumequeueTotalSize":17,)"
      R"("consumequeueDiskUtil":18,"consumequeueAlarmAction":19,"consumeOffsetSize":20,)"
      R"("consumeOffsetAlarmAction":21,"fileStatus":22,"threadPollNum":23,"MsgMaxSize":24})";
  // clusterName and replyTimeout are in the reply but have no gauge, so the 99 must not turn up
  // among the samples.
  EXPECT_EQ(Handle("SettingReadData", Ok(data)), std::nullopt);
  // Written as Lines prints them, so rounding shows. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, and comes out as 9007199254740992; commitlogDiskUtil goes through a 32-bit float,
  // so 0.85 widens to 0.8500000238418579.
  const std::vector<std::string> values{"1",
                                        "2",
                                        "3",
                                        "4",
                                        "5",
                                        "65536",
                                        "7",
                                        "8",
                                        "9",
                                        "10",
                                        "11",
                                        "12",
                                        "13",
                                        "14",
                                        "9007199254740992",
                                        "0.8500000238418579",
                                        "16",
                                        "17",
                                        "18",
                                        "19",
                                        "20",
                                        "21",
                                        "22",
                                        "23",
                                        "24"};
  // Stops before the loop, which takes its bound from values but also indexes the gauge array.
  ASSERT_EQ(std::size(kSettingGauges), values.size());
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < values.size(); ++i) {
    expected.push_back(std::string("quarvel_exporter_") + kSettingGauges[i] + " " + values[i]);
  }
  EXPECT_EQ(sink.Lines(), expected);
  for (const auto& s : sink.samples) {
    // 17 is the length of the prefix quarvel_exporter_, so quarvel_exporter_log_file_size leaves
    // log_file_size.
    EXPECT_EQ(s.desc->help, "Gauge metric with " + s.desc->fqName.substr(17));
  }
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_THAT(LogLines()[0], HasSubstr("msg=\"/setting/read success\""));
}

TEST_F(ReplyTest, SettingsKeyMatchedWithoutCase) {
  EXPECT_EQ(Handle("SettingReadData", Ok(R"({"msgMaxSize":4194304,"THREADPOLLNUM":8})")),
            std::nullopt);
  // All 25 gauges are sent although the reply holds two fields; the ASSERT keeps the indexes 24,
  // 23 and 4 below in range.
  ASSERT_EQ(sink.samples.size(), 25u);
  EXPECT_EQ(sink.Lines()[24], "quarvel_exporter_msg_max_size 4194304");
  EXPECT_EQ(sink.Lines()[23], "quarvel_exporter_thread_poll_num 8");
  // Ignoring case must not blur the two similar keys: the 8 goes to thread_poll_num, and
  // thread_pool_num keeps the 0 of an absent field.
  EXPECT_EQ(sink.Lines()[4], "quarvel_exporter_thread_pool_num 0");
}

}  // namespace
}  // namespace collector::testing
