/*
 * Checks the two protobuf text layouts, multi-line and compact, along with the helpers that write
 * quoted strings and numbers. Exact expected bodies pin the spacing, and a round trip through
 * protobuf's TextFormat shows that a reader gets the gathered values back. Both layouts are fed
 * from the same gathered families, so they differ in layout and not in content. The last two tests
 * call the string and number helpers directly, one input at a time.
 */
#include "metrics/proto_text_format.hpp"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check/metric_family.pb.h"
#include "fixture.hpp"
#include "metrics/encode.hpp"

namespace metrics {
namespace {

namespace pb = exposition_check;
using testing::G;

Gathered GatherOf(std::vector<Sample> samples) {
  Registry registry;
  testing::WithCollector(registry, testing::Sending(std::move(samples)));
  return registry.Gather();
}

// A label value with every escape class in it, a value with the sign bit set
// and a widened float32, and a second family of another kind without labels.
std::vector<Sample> EscapingSet() {
  const DescPtr queue =
      NewDesc("quarvel_exporter_queue_msg_num", "Gauge metric with queue_msg_num", {"brokerName"});
  const DescPtr total = NewDesc("a_total", "Counted.", {});
  // The widened 0.1f is no longer 0.1 as a double, hence 0.10000000149011612 in the output. This
  // sample is given first but printed second, because the other label value starts with "a" and
  // sorts before "plain".
  return {G(queue, double(0.1f), {"plain"}),
          G(queue, -0.0, {"a\"b\\c\nd\te\001f\177g\xE6\x88\x90h"}),
          MustNewConstMetric(total, ValueType::kCounter, 27960654, {})};
}

// Each family ends with an empty line, the last one too, so families can be told apart by a double
// newline.
TEST(ProtoTextForms, MultiLineLayout) {
  std::string body;
  EncodeProtoText(GatherOf(EscapingSet()).families, body);
  EXPECT_EQ(body,
            "name: \"a_total\"\n"
            "help: \"Counted.\"\n"
            "type: COUNTER\n"
            "metric: <\n"
            "  counter: <\n"
            "    value: 2.7960654e+07\n"
            "  >\n"
            ">\n"
            "\n"
            "name: \"quarvel_exporter_queue_msg_num\"\n"
            "help: \"Gauge metric with queue_msg_num\"\n"
            "type: GAUGE\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"brokerName\"\n"
            "    value: \"a\\\"b\\\\c\\nd\\te\\001f\\177g\\346\\210\\220h\"\n"
            "  >\n"
            "  gauge: <\n"
            "    value: -0\n"
            "  >\n"
            ">\n"
            "metric: <\n"
            "  label: <\n"
            "    name: \"brokerName\"\n"
            "    value: \"plain\"\n"
            "  >\n"
            "  gauge: <\n"
            "    value: 0.10000000149011612\n"
            "  >\n"
            ">\n"
            "\n");
}

// Each closing bracket is followed by a space, even the last one before the newline. Trimming it
// would change the expected bytes.
TEST(ProtoTextForms, CompactLayout) {
  std::string body;
  EncodeProtoCompactText(GatherOf(EscapingSet()).families, body);
  EXPECT_EQ(
      body,
      "name:\"a_total\" help:\"Counted.\" type:COUNTER metric:<counter:<value:2.7960654e+07 > "
      "> \n"
      "name:\"quarvel_exporter_queue_msg_num\" help:\"Gauge metric with queue_msg_num\" "
      "type:GAUGE metric:<label:<name:\"brokerName\" "
      "value:\"a\\\"b\\\\c\\nd\\te\\001f\\177g\\346\\210\\220h\" > gauge:<value:-0 > > "
      "metric:<label:<name:\"brokerName\" value:\"plain\" > gauge:<value:0.10000000149011612 "
      "> > \n");
}

// An empty help or label value is printed as "" and not left out, so a reader can tell that it was
// set.
TEST(ProtoTextForms, EmptyTextsAreWritten) {
  const DescPtr bare = NewDesc("m", "", {"l"});
  const Gathered gathered = GatherOf({G(bare, 1, {""})});
  std::string multi;
  std::string compact;
  EncodeProtoText(gathered.families, multi);
  EncodeProtoCompactText(gathered.families, compact);
  EXPECT_EQ(multi,
            "name: \"m\"\nhelp: \"\"\ntype: GAUGE\nmetric: <\n  label: <\n    name: \"l\"\n"
            "    value: \"\"\n  >\n  gauge: <\n    value: 1\n  >\n>\n\n");
  EXPECT_EQ(compact,
            "name:\"m\" help:\"\" type:GAUGE metric:<label:<name:\"l\" value:\"\" > "
            "gauge:<value:1 > > \n");
}

// Every ASCII byte and characters of each UTF-8 length in label values, and
// numbers of every layout: a protobuf text reader gets back exactly what was
// gathered, sign of zero included.
TEST(ProtoTextForms, ReadBackExactly) {
  const DescPtr desc = NewDesc("m", "help \"quoted\"\n\x01\u00e9", {"b", "v"});
  // Twelve values: both zeros, widened floats, whole numbers and fractions, and the smallest and
  // largest positive doubles, which leave no room for rounding.
  const double values[] = {
      -0.0,         0.0,    1,        -1,    0.85f,  1e21f,
      107374182400, 1e-300, 123456.5, 1e-05, 5e-324, std::numeric_limits<double>::max()};
  std::vector<std::string> labelValues;
  // Starts at byte 0, which the string built with a length keeps. The "x" behind it shows that an
  // escape ends where it should.
  for (int byte = 0; byte < 128; ++byte) labelValues.push_back(std::string(1, char(byte)) + "x");
  for (const char* character : {"\u00e9", "\u6210\u529f", "\U0001F600", "\uFFFD", "\u007f\u0080"}) {
    labelValues.push_back(character);
  }
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < labelValues.size(); ++i) {
    // The values repeat in turn, so sample 12 has -0.0 again. The number in label b keeps the
    // samples distinct, but as text "10" sorts before "2", so positions after gathering differ
    // from i.
    samples.push_back(G(desc, values[i % std::size(values)], {std::to_string(i), labelValues[i]}));
  }
  const Gathered gathered = GatherOf(std::move(samples));
  ASSERT_TRUE(gathered.errors.empty());
  // The reference for the comparison: its metrics are already in gathered order, unlike the
  // samples above.
  const MetricFamily& family = gathered.families.at(0);

  for (bool compact : {false, true}) {
    std::string body;
    (compact ? EncodeProtoCompactText : EncodeProtoText)(gathered.families, body);
    const std::string terminator = compact ? "\n" : "\n\n";
    ASSERT_TRUE(body.ends_with(terminator));
    // Found at the very end and not earlier, the terminator also proves that the newlines in the
    // help and in the label values were escaped.
    ASSERT_EQ(body.find(terminator), body.size() - terminator.size()) << "one family";
    pb::MetricFamily parsed;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(body, &parsed));
    EXPECT_EQ(parsed.name(), "m");
    EXPECT_EQ(parsed.help(), family.help);
    ASSERT_EQ(static_cast<std::size_t>(parsed.metric_size()), labelValues.size());
    for (int i = 0; i < parsed.metric_size(); ++i) {
      const Metric& want = family.metrics[static_cast<std::size_t>(i)];
      const pb::Metric& got = parsed.metric(i);
      ASSERT_EQ(got.label_size(), 2);
      EXPECT_EQ(got.label(1).value(), family.LabelValue(want, 1)) << "compact " << compact;
      const double value = got.gauge().value();
      // Compared without tolerance: the printed decimal has to give back the very same double.
      EXPECT_EQ(value, want.value) << got.label(0).value();
      // The comparison above takes -0.0 and 0.0 as equal, so the sign needs its own check.
      EXPECT_EQ(std::signbit(value), std::signbit(want.value)) << got.label(0).value();
    }
  }
}

// Newline, carriage return and tab have short escapes; other control bytes and those from 0x7f up
// take three octal digits. A fixed width keeps a digit that follows from joining the escape. As an
// example, 0xE6 is 3 * 64 + 4 * 8 + 6 and becomes \346. The single quote stays plain.
TEST(ProtoTextQuoted, EachEscapeClass) {
  const struct {
    std::string value;
    const char* quoted;
  } cases[] = {
      {"plain text, 'single' ~{}", R"("plain text, 'single' ~{}")"},
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), R"("\000\001\037\177")"},
      {"\x80\xff", R"("\200\377")"},
      {"成", R"("\346\210\220")"},    // UTF-8, byte by byte
      {"\xE6\x88", R"("\346\210")"},  // a cut-off character is bytes all the same
  };
  for (const auto& c : cases) {
    // The helper appends, so each case needs a fresh string.
    std::string out;
    AppendProtoTextQuoted(out, c.value);
    EXPECT_EQ(out, c.quoted);
  }
}

// The power of ten picks the layout: 999999 (10^5) is plain and 1000000 (10^6) becomes 1e+06,
// while 0.0001 is plain and 0.00001 becomes 1e-05. Exponents have a sign and at least two digits.
// Widened floats show all the digits their double needs, as in 0.8500000238418579 for 0.85f.
TEST(ProtoTextFloat, ShortestDecimalSignOfZeroKept) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {107374182400, "1.073741824e+11"},
      {27960654, "2.7960654e+07"},
      {0.85f, "0.8500000238418579"},
      {1e21f, "1.0000000200408773e+21"},
      {123456.5, "123456.5"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-1, "-1"},
      {std::nan(""), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendProtoTextFloat(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

}  // namespace
}  // namespace metrics
