/*
 * Encodes gathered metrics as length-delimited protobuf messages and reads them back with the
 * protobuf library, so the encoder is checked by a reader that shares no code with it. Samples
 * pass through a registry's Gather, then EncodeProtoDelimited, then ParseDelimited. The results
 * are compared with messages written as text or field by field, depending on what a failure should
 * point at.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>

#include "check/metric_family.pb.h"
#include "fixture.hpp"
#include "metrics/proto_format.hpp"

namespace metrics {
namespace {

namespace pb = exposition_check;
using google::protobuf::TextFormat;
using testing::G;
using testing::Sending;

// The registry ends with this call, so the families returned have to stand without it.
Gathered GatherOf(std::vector<Sample> samples) {
  Registry registry;
  testing::WithCollector(registry, Sending(std::move(samples)));
  return registry.Gather();
}

std::vector<pb::MetricFamily> ParseDelimited(const std::string& body) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(body.data()),
                                            static_cast<int>(body.size()));
  std::vector<pb::MetricFamily> families;
  // The loop goes by position, so the messages have to fill the body exactly; stray bytes at the
  // end fail the parse.
  while (in.CurrentPosition() < static_cast<int>(body.size())) {
    pb::MetricFamily family;
    bool cleanEof = false;
    if (!google::protobuf::util::ParseDelimitedFromCodedStream(&family, &in, &cleanEof)) {
      ADD_FAILURE() << "unparsable at byte " << in.CurrentPosition();
      // After a bad length the start of the next message is unknown, so reading on would just add
      // misleading failures.
      break;
    }
    families.push_back(std::move(family));
  }
  return families;
}

pb::MetricFamily FromText(const std::string& text) {
  pb::MetricFamily family;
  EXPECT_TRUE(TextFormat::ParseFromString(text, &family)) << text;
  return family;
}

// Two families out of order, labels out of name order, odd values.
std::vector<Sample> SmallSet() {
  const DescPtr zoned = NewDesc("ns_zoned", "zoned\nhelp", {"zone", "app"});
  const DescPtr plain = NewDesc("ns_a", "", {});
  return {G(zoned, 1.5, {"b", "x"}), G(zoned, -2, {"a", "成功\"\\"}), G(plain, 1e-300)};
}

// In the expected order, not the order of SmallSet: ns_a before ns_zoned, label app before zone,
// and the metrics by label values, "x" (0x78) ahead of a character whose first byte is 0xE6.
const char* const kSmallSetText[] = {
    R"(name: "ns_a" help: "" type: GAUGE metric { gauge { value: 1e-300 } })",
    R"(name: "ns_zoned" help: "zoned\nhelp" type: GAUGE
       metric { label { name: "app" value: "x" } label { name: "zone" value: "b" }
                gauge { value: 1.5 } }
       metric { label { name: "app" value: "\346\210\220\345\212\237\"\\" }
                label { name: "zone" value: "a" } gauge { value: -2 } })",
};

TEST(ProtoDelimited, ParsesBackIntoTheSameFamilies) {
  std::string body;
  EncodeProtoDelimited(GatherOf(SmallSet()).families, body);
  const std::vector<pb::MetricFamily> parsed = ParseDelimited(body);
  ASSERT_EQ(parsed.size(), 2u);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    EXPECT_TRUE(
        google::protobuf::util::MessageDifferencer::Equals(parsed[i], FromText(kSmallSetText[i])))
        << parsed[i].DebugString();
    // The samples were given no time, so the field has to be absent and not zero.
    EXPECT_FALSE(parsed[i].metric(0).has_timestamp_ms());
  }
}

TEST(ProtoDelimited, CarriesTheDoubleAsItIs) {
  const DescPtr desc = NewDesc("m", "h", {"i"});
  std::string body;
  // -0.0 == 0.0 holds, so an encoder that skips zeros by comparison would lose the sign. The
  // labels "a" and "b" fix which metric comes first.
  EncodeProtoDelimited(GatherOf({G(desc, -0.0, {"a"}), G(desc, 0.0, {"b"})}).families, body);
  const std::vector<pb::MetricFamily> parsed = ParseDelimited(body);
  ASSERT_EQ(parsed.size(), 1u);
  ASSERT_EQ(parsed[0].metric_size(), 2);
  EXPECT_TRUE(std::signbit(parsed[0].metric(0).gauge().value()));
  EXPECT_FALSE(std::signbit(parsed[0].metric(1).gauge().value()));
}

// A length takes one byte up to 127, two up to 16383 and three above that. Growing the padding
// byte by byte leads the small families across the first border, and the large counts reach the
// third width.
TEST(ProtoDelimited, LengthPrefixRightAtEverySize) {
  // Family sizes around each width of the length prefix (one to three bytes),
  // so the room reserved for it is sometimes too much.
  struct SizeCase {
    int count;
    std::size_t longestValue;
  };
  for (const SizeCase c :
       {SizeCase{1, 300}, SizeCase{2, 300}, SizeCase{60, 8}, SizeCase{600, 1}, SizeCase{3000, 1}}) {
    for (std::size_t valueLength = 0; valueLength <= c.longestValue; ++valueLength) {
      const DescPtr desc = NewDesc("m", "h", {"i", "pad"});
      std::vector<Sample> samples;
      for (int i = 0; i < c.count; ++i) {
        // The first label repeats after ten samples; the number at the end of the padding keeps
        // the label sets distinct.
        samples.push_back(G(
            desc, i, {std::to_string(i % 10), std::string(valueLength, 'p') + std::to_string(i)}));
      }
      // A second family behind the first: if the first length were off by even one byte, this one
      // would not parse as "z".
      samples.push_back(G(NewDesc("z", "after", {}), 7));
      std::string body;
      EncodeProtoDelimited(GatherOf(std::move(samples)).families, body);
      const std::vector<pb::MetricFamily> parsed = ParseDelimited(body);
      ASSERT_EQ(parsed.size(), 2u) << c.count << " " << valueLength;
      ASSERT_EQ(parsed[0].metric_size(), c.count);
      // Sample 0 sorts first: among those whose first label is "0", the padding ends in "0", "10",
      // "20" and so on.
      EXPECT_EQ(parsed[0].metric(0).label(1).value(), std::string(valueLength, 'p') + "0");
      EXPECT_EQ(parsed[1].name(), "z");
      EXPECT_EQ(parsed[1].metric(0).gauge().value(), 7);
    }
  }
}

}  // namespace
}  // namespace metrics
