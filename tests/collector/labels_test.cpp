/*
 * Checks how a broker id becomes label text and how the two lookup replies turn into samples. The
 * id cases call the formatter directly; the reply cases run a JSON body through the table's
 * handler and compare the captured lines, so decoding, label order and formatting are tested
 * together. An id is single precision, and its text shows the digits of that rounded value once
 * widened to double, not those written in the JSON.
 */
#include "collector/labels.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capture.hpp"

namespace collector::testing {
namespace {

using ::testing::ElementsAre;

struct BrokerIdCase {
  float id;
  std::string label;
};

class BrokerIdTest : public ::testing::TestWithParam<BrokerIdCase> {};

TEST_P(BrokerIdTest, ScientificFormOfTheWidenedValue) {
  EXPECT_EQ(FormatBrokerId(GetParam().id), GetParam().label);
}

INSTANTIATE_TEST_SUITE_P(Ids, BrokerIdTest,
                         ::testing::Values(BrokerIdCase{3, "3E+00"}, BrokerIdCase{12, "1.2E+01"},
                                           BrokerIdCase{0.5f, "5E-01"}, BrokerIdCase{1e6f, "1E+06"},
                                           BrokerIdCase{-3, "-3E+00"}, BrokerIdCase{0, "0E+00"},
                                           BrokerIdCase{16777217.0f, "1.6777216E+07"},
                                           BrokerIdCase{0.1f, "1.0000000149011612E-01"},
                                           BrokerIdCase{1e-7f, "1.0000000116860974E-07"},
                                           BrokerIdCase{3e38f, "3.0000000054977558E+38"}));

// Both lookups label a broker the same way; the values pass through the
// decoder, so a float id is rounded to single precision before it is written.
class BrokerAddressTest : public ReplyTest, public ::testing::WithParamInterface<const char*> {};

// The condition is the sample's value, and lastConnTime becomes no label. Fields left out of the
// second and third entries come out as empty text or 0.
TEST_P(BrokerAddressTest, LabelsInOrder) {
  const std::string key = GetParam();
  EXPECT_EQ(Handle(key, Ok(R"([{"condition":1,"ipv4":"10.0.0.1","ipv6":"fe80::1","port":9601,)"
                           R"("brokerId":3,"brokerName":"b-1","lastConnTime":1.5,"isproxy":1},)"
                           R"({"condition":2,"brokerId":16777217,"port":-1},)"
                           R"({"brokerId":0.1,"isproxy":0}])")),
            std::nullopt);
  const std::string name = key == "ClusterLookupData" ? "quarvel_exporter_cluster_condition"
                                                      : "quarvel_exporter_broker_lookup";
  EXPECT_THAT(
      sink.Lines(),
      ElementsAre(name + "{ipv4=10.0.0.1,ipv6=fe80::1,port=9601,brokerId=3E+00,brokerName=b-1,"
                         "isproxy=1} 1",
                  name + "{ipv4=,ipv6=,port=-1,brokerId=1.6777216E+07,brokerName=,isproxy=0} 2",
                  name + "{ipv4=,ipv6=,port=0,brokerId=1.0000000149011612E-01,brokerName=,"
                         "isproxy=0} 0"));
}

INSTANTIATE_TEST_SUITE_P(Lookups, BrokerAddressTest,
                         ::testing::Values("ClusterLookupData", "BrokerLookupData"));

TEST_F(ReplyTest, BrokerLookupDecodesItsResultFields) {
  // The result fields feed no label, but a wrong kind there still fails the reply.
  EXPECT_EQ(Handle("BrokerLookupData", Ok(R"([{"resultCode":0,"resultMsg":"ok"}])")), std::nullopt);
  EXPECT_TRUE(Handle("BrokerLookupData", Ok(R"([{"resultMsg":1}])")).has_value());
}

}  // namespace
}  // namespace collector::testing
