/*
 * Pins down with tables how request headers become decisions: the format chosen from Accept,
 * whether gzip may be used, and the scrape timeout in seconds. It also fixes the Content-Type text
 * that belongs to each format. A header that was not sent is nullopt, which is tested apart from
 * one sent empty. The checks inside the loops do not stop the test, so one run reports each row
 * that disagrees.
 */
#include <gtest/gtest.h>

#include "metrics/negotiation.hpp"

namespace metrics {
namespace {

// A macro rather than a constant, so that the compiler joins it with the literals beside it: PB
// ";encoding=text" is one string. It names no encoding, so by itself it does not select protobuf.
#define PB "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

// The view refers to string literals, which live as long as the program, so the rows need not own
// their text.
struct AcceptCase {
  std::optional<std::string_view> accept;
  Format expected;
};

TEST(Negotiate, ChoosesTheFirstDecidingRangeByFallingQuality) {
  // Ranges are tried from the highest q down, and one that decides nothing is passed over. With
  // "text/plain;q=0.5" written before a delimited range of q=0.7, the delimited one is tried first
  // and wins. With OpenMetrics at the default q of 1 and delimited at 0.5, OpenMetrics is skipped
  // and delimited wins. When no range decides, the result is kText.
  const AcceptCase cases[] = {
      // The four formats.
      {PB ";encoding=delimited", Format::kProtoDelimited},
      {PB ";encoding=text", Format::kProtoText},
      {PB ";encoding=compact-text", Format::kProtoCompactText},
      {"text/plain;version=0.0.4", Format::kText},
      {"text/plain", Format::kText},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       Format::kProtoDelimited},
      // What the scraper sends when it prefers protobuf.
      {PB ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::kProtoDelimited},
      // Falling q decides, whatever the written order.
      {"text/plain;q=0.5," PB ";encoding=delimited;q=0.7", Format::kProtoDelimited},
      {PB ";encoding=text;q=0.5," PB ";encoding=delimited;q=0.9", Format::kProtoDelimited},
      {PB ";encoding=delimited;q=0.3,text/plain;q=0.5", Format::kText},
      // Equal q keeps the written order.
      {PB ";encoding=text," PB ";encoding=delimited", Format::kProtoText},
      {PB ";encoding=compact-text;q=0.5," PB ";encoding=text;q=0.5", Format::kProtoCompactText},
      // A malformed q counts as 0.
      {PB ";encoding=delimited;q=high," PB ";encoding=text;q=0.1", Format::kProtoText},
      // Parameter values as written: quotes, case and a missing or unknown
      // encoding decide nothing.
      {"application/vnd.google.protobuf;proto=\"io.prometheus.client.MetricFamily\";"
       "encoding=delimited," PB ";encoding=text",
       Format::kProtoText},
      {PB ";encoding=\"delimited\"," PB ";encoding=compact-text", Format::kProtoCompactText},
      {PB ";encoding=Delimited", Format::kText},
      {PB "," PB ";encoding=json", Format::kText},
      {"Application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       Format::kText},
      // A parameter given twice counts with its last value.
      {PB ";encoding=text;encoding=delimited", Format::kProtoDelimited},
      // text/plain of another version decides nothing.
      {"text/plain;version=1.0.0," PB ";encoding=compact-text", Format::kProtoCompactText},
      {"text/plain;version=\"0.0.4\"," PB ";encoding=text", Format::kProtoText},
      // OpenMetrics is never offered.
      {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;"
       "q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       Format::kText},
      {"application/openmetrics-text;version=1.0.0," PB ";encoding=delimited;q=0.5",
       Format::kProtoDelimited},
      // Wildcards, nothing and garbage fall back to text.
      {"*/*", Format::kText},
      {"*", Format::kText},
      {"application/*", Format::kText},
      {std::nullopt, Format::kText},
      {"", Format::kText},
      {";;;,,,==", Format::kText},
      {"garbage", Format::kText},
      {"a/b/c;proto=io.prometheus.client.MetricFamily;encoding=delimited", Format::kText},
      {"\x01\xff/\xfe;q=\x80", Format::kText},
  };
  for (const AcceptCase& c : cases) {
    // "(none)" in the message tells a missing header from an empty one, which prints as nothing.
    EXPECT_EQ(Negotiate(c.accept), c.expected) << (c.accept ? *c.accept : "(none)");
  }
}

TEST(Negotiate, ContentTypes) {
  // The three protobuf types differ in the encoding parameter alone, so a scraper needs it to know
  // how to parse the body.
  EXPECT_EQ(ContentType(Format::kText), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited");
  EXPECT_EQ(ContentType(Format::kProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text");
  EXPECT_EQ(ContentType(Format::kProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
}

TEST(GzipAccepted, ExactCaseSensitivePartsWithQIgnored) {
  // Blanks and tabs around a comma-separated part do not matter, but the name must be exactly
  // gzip, with a semicolon right behind it if parameters follow. Hence "gzip;q=0" is accepted,
  // while "gzip ;q=1" is not, because of the blank before the semicolon.
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {"gzip", true},        {"gzip;q=0", true}, {"gzip, deflate", true},
      {" gzip ", true},      {"\tgzip\t", true}, {"deflate, br,gzip;q=1.0", true},
      {"GZIP", false},       {"x-gzip", false},  {"gzipx", false},
      {"gzip ;q=1", false},  {"deflate", false}, {"", false},
      {std::nullopt, false}, {"*", false},
  };
  for (const auto& [header, expected] : cases) {
    EXPECT_EQ(GzipAccepted(header), expected) << (header ? *header : "(none)");
  }
}

TEST(ParseScrapeTimeout, PositiveSecondsOnly) {
  EXPECT_EQ(ParseScrapeTimeout("10"), 10.0);
  EXPECT_EQ(ParseScrapeTimeout(" 2.5 "), 2.5);
  // The whole text must be a finite number above zero, so "1s" fails on its unit. "inf" and "nan"
  // need a refusal of their own, since common number parsers such as strtod accept them. A refused
  // text gives nullopt, the same as a missing header.
  for (std::string_view bad : {"", "0", "-1", "abc", "1s", "inf", "nan"}) {
    EXPECT_EQ(ParseScrapeTimeout(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(ParseScrapeTimeout(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace metrics
