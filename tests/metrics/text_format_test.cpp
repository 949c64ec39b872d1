/*
 * Pins the text output for metrics byte for byte: the tests build descriptors, attach values and
 * label values to them, pass the samples to Serve and compare the whole reply body. Label values
 * are given in the order the descriptor declares its labels, while the output has its own order,
 * so inputs are deliberately shuffled where ordering matters. Since complete strings are compared,
 * any change to spacing, escaping, number formatting or the final newline fails a test.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace metrics {
namespace {

using testing::G;
using testing::Serve;

// The inputs are raw and expected is the full body. C++ escaping comes on top of the format's own,
// so four backslashes in the source stand for two in the output.
struct EscapeCase {
  const char* name;
  std::string help;
  std::string labelValue;
  std::string expected;
};

TEST(TextFormat, EscapesHelpAndLabelValues) {
  const EscapeCase cases[] = {
      {"plain", "Gauge metric with x", "v",
       "# HELP m Gauge metric with x\n# TYPE m gauge\nm{l=\"v\"} 1\n"},
      {"backslash", "a\\b", "C:\\dir", "# HELP m a\\\\b\n# TYPE m gauge\nm{l=\"C:\\\\dir\"} 1\n"},
      {"newline", "one\ntwo", "x\ny", "# HELP m one\\ntwo\n# TYPE m gauge\nm{l=\"x\\ny\"} 1\n"},
      // A quote is escaped in label values only.
      {"quote", "say \"hi\"", "say \"hi\"",
       "# HELP m say \"hi\"\n# TYPE m gauge\nm{l=\"say \\\"hi\\\"\"} 1\n"},
      {"utf8 and tab kept", "成功\t", "成功\t",
       "# HELP m 成功\t\n# TYPE m gauge\nm{l=\"成功\t\"} 1\n"},
      {"empty", "", "", "# HELP m \n# TYPE m gauge\nm{l=\"\"} 1\n"},
  };
  for (const EscapeCase& c : cases) {
    const DescPtr desc = NewDesc("m", c.help, {"l"});
    EXPECT_EQ(Serve({G(desc, 1, {c.labelValue})}).body, c.expected) << c.name;
  }
}

TEST(TextFormat, ValuesAsWritten) {
  // Zero of either sign is exactly 0; a negative value however small keeps its sign.
  const struct {
    double value;
    const char* text;
  } cases[] = {{0.0, "0"}, {-0.0, "0"}, {-5e-324, "-5e-324"}, {-1, "-1"}, {-0.25, "-0.25"}};
  const DescPtr desc = NewDesc("m", "h", {});
  for (const auto& c : cases) {
    EXPECT_EQ(Serve({G(desc, c.value)}).body,
              std::string("# HELP m h\n# TYPE m gauge\nm ") + c.text + "\n")
        << c.value;
  }
}

TEST(TextFormat, SortsFamiliesSamplesAndLabels) {
  // Labels declared out of name order; values compared label by label in name
  // order (app first), in byte order.
  const DescPtr zoned = NewDesc("ns_zoned", "zoned help", {"zone", "app"});
  const DescPtr plain = NewDesc("ns_a", "a help", {});
  // Byte order puts Z (0x5A) before a (0x61), so this family must come out ahead of ns_a.
  const DescPtr upper = NewDesc("ns_Z", "Z help", {"k"});
  // Values are given as {zone, app}. Sample 1 has app x and sample 5 has app xa, so 1 precedes 5
  // even though its zone b is greater than a. The app starting with byte 0xC3 must follow y, which
  // fails if bytes are compared as signed.
  const HttpReply reply = Serve({
      G(zoned, 1, {"b", "x"}),
      G(zoned, 2, {"a", "y"}),
      G(upper, 7, {"b"}),
      G(zoned, 3, {"a", "x"}),
      G(zoned, 4, {"c", ""}),
      G(plain, 0.25),
      G(zoned, 5, {"a", "xa"}),
      G(zoned, 6, {"a", "\xC3\xA9"}),
      G(upper, 8, {"B"}),
  });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "# HELP ns_Z Z help\n"
            "# TYPE ns_Z gauge\n"
            "ns_Z{k=\"B\"} 8\n"
            "ns_Z{k=\"b\"} 7\n"
            "# HELP ns_a a help\n"
            "# TYPE ns_a gauge\n"
            "ns_a 0.25\n"
            "# HELP ns_zoned zoned help\n"
            "# TYPE ns_zoned gauge\n"
            "ns_zoned{app=\"\",zone=\"c\"} 4\n"
            "ns_zoned{app=\"x\",zone=\"a\"} 3\n"
            "ns_zoned{app=\"x\",zone=\"b\"} 1\n"
            "ns_zoned{app=\"xa\",zone=\"a\"} 5\n"
            "ns_zoned{app=\"y\",zone=\"a\"} 2\n"
            "ns_zoned{app=\"\xC3\xA9\",zone=\"a\"} 6\n");
}

TEST(TextFormat, KindsOtherThanGauge) {
  const DescPtr requests = NewDesc("requests_total", "Requests.", {});
  const DescPtr other = NewDesc("other", "Other.", {});
  const HttpReply reply = Serve({MustNewConstMetric(requests, ValueType::kCounter, 3, {}),
                                 MustNewConstMetric(other, ValueType::kUntyped, 1e-7, {})});
  // The families come out by name, not in the order passed in.
  EXPECT_EQ(reply.body,
            "# HELP other Other.\n# TYPE other untyped\nother 1e-07\n"
            "# HELP requests_total Requests.\n# TYPE requests_total counter\nrequests_total 3\n");
}

}  // namespace
}  // namespace metrics
