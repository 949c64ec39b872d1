// How a reply's HTTP status and its msg together decide an operation's
// outcome: the error returned, the samples sent and whether it succeeded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "capture.hpp"
#include "collector/reply_context.hpp"

namespace collector::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Splits the outcome into error, samples, success flag and log line, because they do not always
// move together: a reply can return no error and still not count as a success.
struct StatusCase {
  std::string name;
  std::string key;
  long httpStatus;
  std::string body;
  std::optional<std::string> error;  // the returned error's text
  std::vector<std::string> samples;
  bool succeeded;
  // Differs from succeeded for a list with another msg and no elements, which logs success without
  // being one.
  bool successLine;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class ReplyStatusTest : public ReplyTest, public ::testing::WithParamInterface<StatusCase> {};

// The success text wins over the HTTP status: 500 and 404 with it send their samples and succeed.
// Without it, a status of 300 or more becomes the returned error, while 200 to 299 gives no error
// but no success either.
TEST_P(ReplyStatusTest, OutcomeOfTheOperation) {
  const StatusCase& c = GetParam();
  const sys::MaybeError error = Handle(c.key, c.body, c.httpStatus);
  EXPECT_EQ(error.has_value(), c.error.has_value());
  // Presence is compared above; the texts are read only when both exist, so a mismatch is reported
  // without touching an empty optional.
  if (error && c.error) {
    EXPECT_EQ(error->text, *c.error);
  }
  EXPECT_THAT(sink.Lines(), ElementsAreArray(c.samples));
  EXPECT_EQ(succeeded, c.succeeded);
  if (c.successLine) {
    ASSERT_EQ(LogLines().size(), 1u);
    // The path is left out because the cases cover several operations; the leading space and
    // closing quote tie the word to the end of the msg field.
    EXPECT_THAT(LogLines()[0], HasSubstr(" success\""));
  } else {
    // A refused reply is logged once, by the scrape cycle, not here.
    EXPECT_THAT(LogLines(), IsEmpty());
  }
}

// 299 and 300 mark the edge: the first gives no error, the second does. The error text is path,
// status, standard reason and quoted msg. 460 has no standard reason, so its text goes straight
// from the number to the msg. There the quote, the line break and U+0001 come out as \", \n and
// \x01, which keeps the text on one line. An empty msg is still shown, as "". A refused list is an
// error even without elements, and a refused cluster count still sends alive_up 0.
INSTANTIATE_TEST_SUITE_P(
    RecordAndListReplies, ReplyStatusTest,
    ::testing::Values(StatusCase{"server error with the success text",
                                 "ClusterRelated",
                                 500,
                                 R"({"status":500,"msg":"成功","data":{"state":2}})",
                                 std::nullopt,
                                 {"quarvel_exporter_cluster_state 2"},
                                 true,
                                 true},
                      StatusCase{"unauthorized with another msg",
                                 "ClusterRelated",
                                 401,
                                 R"({"status":401,"msg":"token invalid","data":{"state":2}})",
                                 "/cluster/monitor: HTTP 401 Unauthorized, msg \"token invalid\"",
                                 {},
                                 false,
                                 false},
                      StatusCase{"success status with another msg",
                                 "ClusterRelated",
                                 200,
                                 R"({"msg":"busy","data":{"state":2}})",
                                 std::nullopt,
                                 {},
                                 false,
                                 false},
                      StatusCase{"last success status",
                                 "ClusterRelated",
                                 299,
                                 R"({"msg":"busy"})",
                                 std::nullopt,
                                 {},
                                 false,
                                 false},
                      StatusCase{"first status past success",
                                 "ClusterRelated",
                                 300,
                                 R"({"msg":""})",
                                 "/cluster/monitor: HTTP 300 Multiple Choices, msg \"\"",
                                 {},
                                 false,
                                 false},
                      StatusCase{"status without a standard reason, msg quoted",
                                 "ClusterRelated",
                                 460,
                                 R"({"msg":"a\"b\n\u0001"})",
                                 R"(/cluster/monitor: HTTP 460, msg "a\"b\n\x01")",
                                 {},
                                 false,
                                 false},
                      StatusCase{
                          "list refused without elements",
                          "BrokerMonitorData",
                          503,
                          R"({"msg":"overloaded"})",
                          "/broker/monitor: HTTP 503 Service Unavailable, msg \"overloaded\"",
                          {},
                          false,
                          false},
                      StatusCase{"list with another msg and no elements is no success",
                                 "BrokerMonitorData",
                                 200,
                                 R"({"msg":"busy","data":[]})",
                                 std::nullopt,
                                 {},
                                 false,
                                 true},
                      StatusCase{"list not found with the success text",
                                 "BrokerMonitorData",
                                 404,
                                 R"({"msg":"成功","data":[{"brokerName":"b","condition":1}]})",
                                 std::nullopt,
                                 {"quarvel_exporter_broker_monitor{broker_name=b} 1"},
                                 true,
                                 true},
                      StatusCase{"cluster count refused still reports alive_up",
                                 "ClusterCountData",
                                 401,
                                 R"({"msg":"token invalid"})",
                                 "/cluster/count: HTTP 401 Unauthorized, msg \"token invalid\"",
                                 {"quarvel_exporter_alive_up 0"},
                                 false,
                                 false}),
    CaseName<StatusCase>);

// Decoding comes before the status is weighed: without a readable msg there is nothing to gate on,
// so the decode error is returned even for 401.
TEST_F(ReplyTest, UndecodableReplyFailsAsSuchWhateverItsStatus) {
  const sys::MaybeError error = Handle("ClusterRelated", "<html>401</html>", 401);
  ASSERT_TRUE(error.has_value());
  // The body itself contains 401, so the check looks for the wording of the status error and not
  // for the bare number.
  EXPECT_THAT(error->text, ::testing::Not(HasSubstr("HTTP 401")));
  EXPECT_EQ(error->step, sys::Step::kDecode);
  EXPECT_FALSE(succeeded);
}

}  // namespace
}  // namespace collector::testing
