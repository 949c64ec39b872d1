// How replies are decoded and gated before any sample is made, seen through
// real operations: a record reply, a list reply, the queue count's record
// gating over a list, and the cluster count's alive_up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.hpp"

namespace collector::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kSuccessLine = "level=debug";

// One reply body and what must come of it. The record and the list suite share the type but gate
// by different rules, so an expectation holds just for the suite that lists it.
struct GatingCase {
  std::string name;
  std::string body;
  std::vector<std::string> samples;
  bool successLine;
};

void PrintTo(const GatingCase& c, std::ostream* os) { *os << c.name; }

class RecordReplyTest : public ReplyTest, public ::testing::WithParamInterface<GatingCase> {};

// A reply whose msg is not the success text sends nothing and logs nothing, yet still returns no
// error when Handle is given no status.
TEST_P(RecordReplyTest, SamplesOnlyWithTheSuccessText) {
  const GatingCase& c = GetParam();
  EXPECT_EQ(Handle("ClusterRelated", c.body), std::nullopt);
  EXPECT_THAT(sink.Lines(), ElementsAreArray(c.samples));
  if (c.successLine) {
    // Asserted, not expected, because the next lines index the first entry.
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_THAT(LogLines()[0], HasSubstr(kSuccessLine));
    EXPECT_THAT(LogLines()[0], HasSubstr("msg=\"/cluster/monitor success\""));
  } else {
    EXPECT_THAT(LogLines(), IsEmpty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClusterState, RecordReplyTest,
    ::testing::Values(
        GatingCase{"plain",
                   R"({"status":0,"msg":"成功","data":{"state":1}})",
                   {"quarvel_exporter_cluster_state 1"},
                   true},
        GatingCase{"escaped",
                   R"({"status":0,"msg":"\u6210\u529f","data":{"state":1}})",
                   {"quarvel_exporter_cluster_state 1"},
                   true},
        GatingCase{"status is never looked at",
                   R"({"status":500,"msg":"成功","data":{"state":2}})",
                   {"quarvel_exporter_cluster_state 2"},
                   true},
        GatingCase{"keys in other letter case",
                   R"({"MSG":"成功","Data":{"State":3}})",
                   {"quarvel_exporter_cluster_state 3"},
                   true},
        GatingCase{"no data key", R"({"msg":"成功"})", {"quarvel_exporter_cluster_state 0"}, true},
        GatingCase{"data null",
                   R"({"msg":"成功","data":null})",
                   {"quarvel_exporter_cluster_state 0"},
                   true},
        GatingCase{"trailing blank", R"({"msg":"成功 ","data":{"state":1}})", {}, false},
        GatingCase{
            "other message", R"({"status":1,"msg":"token expired","data":{"state":1}})", {}, false},
        GatingCase{"body null", "null", {}, false}),
    CaseName<GatingCase>);

class ListReplyTest : public ReplyTest, public ::testing::WithParamInterface<GatingCase> {};

// A list is dropped only when both hold: msg is not the success text and data has at least one
// element. With msg denied, an empty list passes and logs success with no samples, while one
// element gives neither samples nor a log line.
TEST_P(ListReplyTest, DroppedOnlyWhenFailingWithElements) {
  const GatingCase& c = GetParam();
  EXPECT_EQ(Handle("BrokerMonitorData", c.body), std::nullopt);
  EXPECT_THAT(sink.Lines(), ElementsAreArray(c.samples));
  if (c.successLine) {
    ASSERT_EQ(LogLines().size(), 1u);
    EXPECT_THAT(LogLines()[0], HasSubstr(kSuccessLine));
    EXPECT_THAT(LogLines()[0], HasSubstr("msg=\"/broker/monitor success\""));
  } else {
    EXPECT_THAT(LogLines(), IsEmpty());
  }
}

// b2 comes out before b1, so elements are not sorted, and two elements with the label b give two
// samples, so none are merged. A null element becomes a record of defaults, with an empty name and
// value 0. Null or absent data and the body null count as a list without elements.
INSTANTIATE_TEST_SUITE_P(
    BrokerMonitor, ListReplyTest,
    ::testing::Values(GatingCase{"elements in list order",
                                 R"({"msg":"成功","data":[{"brokerName":"b2","condition":1},)"
                                 R"({"brokerName":"b1","condition":0}]})",
                                 {"quarvel_exporter_broker_monitor{broker_name=b2} 1",
                                  "quarvel_exporter_broker_monitor{broker_name=b1} 0"},
                                 true},
                      GatingCase{"repeated labels are kept",
                                 R"({"msg":"成功","data":[{"brokerName":"b","condition":1},)"
                                 R"({"brokerName":"b","condition":2}]})",
                                 {"quarvel_exporter_broker_monitor{broker_name=b} 1",
                                  "quarvel_exporter_broker_monitor{broker_name=b} 2"},
                                 true},
                      GatingCase{"null element",
                                 R"({"msg":"成功","data":[null]})",
                                 {"quarvel_exporter_broker_monitor{broker_name=} 0"},
                                 true},
                      GatingCase{"success empty", R"({"msg":"成功","data":[]})", {}, true},
                      GatingCase{"failure empty", R"({"msg":"denied","data":[]})", {}, true},
                      GatingCase{"failure null", R"({"msg":"denied","data":null})", {}, true},
                      GatingCase{"failure absent", R"({"msg":"denied"})", {}, true},
                      GatingCase{"body null", "null", {}, true},
                      GatingCase{"failure with element",
                                 R"({"msg":"denied","data":[{"brokerName":"b","condition":1}]})",
                                 {},
                                 false}),
    CaseName<GatingCase>);

struct DecodeFailureCase {
  std::string key;
  std::string body;
};

void PrintTo(const DecodeFailureCase& c, std::ostream* os) { *os << c.key << " " << c.body; }

class DecodeFailureTest : public ReplyTest,
                          public ::testing::WithParamInterface<DecodeFailureCase> {};

TEST_P(DecodeFailureTest, ReturnedAtTheParsingStepAndNothingSent) {
  const auto error = Handle(GetParam().key, GetParam().body);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->text.empty());
  EXPECT_EQ(error->step, sys::Step::kDecode);
  EXPECT_THAT(sink.samples, IsEmpty());
  EXPECT_THAT(LogLines(), IsEmpty());  // the scrape cycle writes the line
}

// status has no say in the gating, but it is still decoded as an integer, so a string there fails
// the whole reply. The text is compared exactly to pin the record name, the field and both types.
TEST_F(ReplyTest, DecodeErrorsNameTheReplyRecordAndField) {
  const auto error = Handle("ClusterRelated", R"({"status":"ok","msg":"成功"})");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "json: cannot decode string into field Cluster.status of type int64");
}

// The bodies fail for different reasons: a wrong field type, text that is no JSON, no text at all,
// a second value after the first, and a list where a record is due or the reverse. An integer
// field also refuses 1.5 and 1e2, the latter although it equals 100.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DecodeFailureTest,
    ::testing::Values(
        DecodeFailureCase{"ClusterRelated", R"({"status":"ok","msg":"成功","data":{"state":1}})"},
        DecodeFailureCase{"ClusterRelated", "<html><body>502 Bad Gateway</body></html>"},
        DecodeFailureCase{"ClusterRelated", ""},
        DecodeFailureCase{"ClusterRelated", R"({"msg":"成功","data":{"state":1}} {})"},
        DecodeFailureCase{"ClusterRelated", R"({"msg":"成功","data":[{"state":1}]})"},
        // One bad element spoils the whole list, also elements before it.
        DecodeFailureCase{"BrokerMonitorData",
                          R"({"msg":"成功","data":[{"condition":1},{"condition":1.5}]})"},
        DecodeFailureCase{"ClusterLookupData", R"({"msg":"成功","data":[{"condition":1e2}]})"},
        DecodeFailureCase{"BrokerMonitorData", R"({"msg":"成功","data":{"condition":1}})"}));

// With 5 and 9 in the list the sample is 5: the counts are neither added up nor sent one by one.
TEST_F(ReplyTest, QueueCountTakesTheFirstElementOnly) {
  EXPECT_EQ(Handle("QueueCountData", Ok(R"([{"queueTotalCount":5},{"queueTotalCount":9}])")),
            std::nullopt);
  EXPECT_THAT(sink.Lines(), ElementsAre("quarvel_exporter_queue_total_count 5"));
  ASSERT_EQ(LogLines().size(), 1u);
  EXPECT_THAT(LogLines()[0], HasSubstr("msg=\"/queue/count success\""));
}

// Both denied bodies end without a log line. The empty one is the telling case, since the broker
// list logs success for that same body.
TEST_F(ReplyTest, QueueCountIsGatedLikeOneRecord) {
  // A list reply would be used here; the queue count is not.
  EXPECT_EQ(Handle("QueueCountData", R"({"msg":"denied","data":[{"queueTotalCount":5}]})"),
            std::nullopt);
  EXPECT_EQ(Handle("QueueCountData", R"({"msg":"denied","data":[]})"), std::nullopt);
  EXPECT_THAT(sink.samples, IsEmpty());
  EXPECT_THAT(LogLines(), IsEmpty());
}

// Success text with an empty, null or absent list passes the gate, so each of the three calls logs
// its success line, but there is no first element to make a sample from.
TEST_F(ReplyTest, QueueCountWithNoElementSendsNothingAndIsNoError) {
  for (const char* data : {"[]", "null"}) {
    EXPECT_EQ(Handle("QueueCountData", Ok(data)), std::nullopt) << data;
  }
  EXPECT_EQ(Handle("QueueCountData", R"({"msg":"成功"})"), std::nullopt);
  EXPECT_THAT(sink.samples, IsEmpty());
  EXPECT_EQ(LogLines().size(), 3u);
}

struct AliveCase {
  std::string body;
  std::vector<std::string> samples;
};

class AliveUpTest : public ReplyTest, public ::testing::WithParamInterface<AliveCase> {};

TEST_P(AliveUpTest, SentLastOnEveryReply) {
  EXPECT_EQ(Handle("ClusterCountData", GetParam().body), std::nullopt);
  EXPECT_THAT(sink.Lines(), ElementsAreArray(GetParam().samples));
}

// alive_up follows aliveBroker alone: 3 gives 1, while 0 gives 0 even with seven clients, and so
// does -1. The missing aliveClient is sent as 0. When the message is refused or the body is null,
// both counts are withheld and alive_up is still sent, as 0.
INSTANTIATE_TEST_SUITE_P(
    ClusterCount, AliveUpTest,
    ::testing::Values(
        AliveCase{Ok(R"({"aliveBroker":3,"aliveClient":7})"),
                  {"quarvel_exporter_alive_broker 3", "quarvel_exporter_cluster_alive_client 7",
                   "quarvel_exporter_alive_up 1"}},
        AliveCase{Ok(R"({"aliveBroker":0,"aliveClient":7})"),
                  {"quarvel_exporter_alive_broker 0", "quarvel_exporter_cluster_alive_client 7",
                   "quarvel_exporter_alive_up 0"}},
        AliveCase{Ok(R"({"aliveBroker":-1})"),
                  {"quarvel_exporter_alive_broker -1", "quarvel_exporter_cluster_alive_client 0",
                   "quarvel_exporter_alive_up 0"}},
        AliveCase{R"({"msg":"denied","data":{"aliveBroker":3,"aliveClient":7}})",
                  {"quarvel_exporter_alive_up 0"}},
        AliveCase{"null", {"quarvel_exporter_alive_up 0"}}));

// The string "3" is not converted to a number. The error is returned and alive_up goes out as
// well, so a failed decode still reports the state.
TEST_F(ReplyTest, AliveUpIsZeroWhenTheReplyDoesNotDecode) {
  const auto error = Handle("ClusterCountData", Ok(R"({"aliveBroker":"3"})"));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->step, sys::Step::kDecode);
  EXPECT_THAT(sink.Lines(), ElementsAre("quarvel_exporter_alive_up 0"));
}

// Runs the failure hooks of the whole table against one sink, so the single expected line also
// shows that no other operation sends a sample when its call fails.
TEST_F(ReplyTest, AliveUpIsZeroWhenTheCallFails) {
  for (const auto& [key, fn] : Table()) {
    // A null hook means the operation has nothing to send for a failed call.
    if (fn.onCallFailure != nullptr) fn.onCallFailure(sink);
  }
  EXPECT_THAT(sink.Lines(), ElementsAre("quarvel_exporter_alive_up 0"));
  EXPECT_THAT(LogLines(), IsEmpty());
}

}  // namespace
}  // namespace collector::testing
