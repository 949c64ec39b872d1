/*
 * Decodes JSON bodies into the collector's reply records and compares either the whole record or
 * the full error text. In the table tests a suite lists a name, a body and the expected outcome;
 * the fixture's test body passes each row through DecodeError, and a lambda turns the row's name
 * into the test's name. DecodeError runs the decoder on a thread with a large stack and reduces
 * the outcome to a string, so success and failure are compared the same way. The plain tests at
 * the end cover key matching, list growth and long escaped texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "collector/cluster.hpp"
#include "deep_stack.hpp"
#include "json/json.hpp"

namespace {

// The cluster monitor's and the cluster lookup's own reply records: an envelope
// around one object or a list of objects, with all three scalar kinds.
using collector::Cluster;
using collector::ClusterLookup;
using collector::DataLookup;

const std::string kSuccess = "\xE6\x88\x90\xE5\x8A\x9F";
// U+FFFD, the replacement character, in UTF-8. The Texts cases expect it wherever a body holds
// bytes or surrogate escapes that form no character.
const std::string kFFFD = "\xEF\xBF\xBD";

// Error text, or "" for success. Decodes the way the exporter does, on a
// thread with the decoder's stack, since some bodies nest thousands deep.
template <class R>
std::string DecodeError(std::string_view body, R& out) {
  // The lambda writes err and out by reference from another thread. That works because
  // RunOnDeepStack joins the thread before it returns, so both outlive the work and the result is
  // complete when it is read.
  sys::MaybeError err;
  fixture::RunOnDeepStack([&] { err = json::Decode(body, out); });
  return err ? err->text : "";
}

// The body is a std::string rather than a literal pointer because some rows build it from kSuccess
// or Nested. The name must be unique within its suite and use only letters, digits and
// underscores, as it becomes part of the test's name.
struct ClusterCase {
  const char* name;
  std::string body;
  Cluster want;
};

class ClusterDecode : public testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterDecode, Binds) {
  const ClusterCase& c = GetParam();
  Cluster got;
  // A failed decode stops the test here and prints the error text, so the comparison below never
  // runs on a half-filled record.
  ASSERT_EQ(DecodeError(c.body, got), "");
  EXPECT_EQ(got, c.want);
}

// A body that fails, and the error's text.
struct ErrorCase {
  const char* name;
  std::string body;
  std::string error;
};

class ClusterDecodeError : public testing::TestWithParam<ErrorCase> {};

// Checks the text alone. What got holds after a failed decode is deliberately left open, so these
// rows promise nothing about partial results.
TEST_P(ClusterDecodeError, Fails) {
  Cluster got;
  EXPECT_EQ(DecodeError(GetParam().body, got), GetParam().error);
}

// Nested(2) gives "[[]]": depth opening brackets, then as many closing ones, which is valid JSON
// with an empty innermost array.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Taken from numeric_limits because -9223372036854775808 can't be written as a plain literal: the
// minus is applied afterwards, and 9223372036854775808 alone doesn't fit a signed 64-bit type.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Bodies that must decode. Fields the body doesn't name keep their defaults, and null leaves a
// scalar or object field as it was: "a" followed by null stays "a". A repeated object is merged,
// so {"state":1} followed by {} keeps state 1. Key matching ignores case beyond ASCII: the bytes
// C5 BF are U+017F, the long s, which folds onto "s" and so matches "status". DeepUnknownValue
// nests 5000 arrays inside the object under a key no field has, and "status" after it must still
// be read.
INSTANTIATE_TEST_SUITE_P(
    Envelope, ClusterDecode,
    testing::Values(
        ClusterCase{"SuccessTextAsEscapes",
                    R"({"status":0,"msg":"\u6210\u529f","data":{"state":2}})",
                    {0, kSuccess, {2}}},
        ClusterCase{
            "TrailingBlankKept", "{\"msg\":\"" + kSuccess + " \"}", {0, kSuccess + " ", {}}},
        ClusterCase{
            "KeysInOtherCase", R"({"MSG":"x","Data":{"STATE":3},"sTaTuS":4})", {4, "x", {3}}},
        ClusterCase{"LongSFoldsOntoS", "{\"\xC5\xBFtatus\":7}", {7, "", {}}},
        ClusterCase{"EscapedKey", R"({"\u006dsg":"y"})", {0, "y", {}}},
        ClusterCase{"UnknownKeysIgnored",
                    R"({"x":{"a":[1,"b",{"c":true}]},"msg":"m","y":false})",
                    {0, "m", {}}},
        ClusterCase{"NullBody", " null ", {}},
        ClusterCase{"NullFieldsAndNestedNull", R"({"status":null,"msg":null,"data":null})", {}},
        ClusterCase{"NestedFieldNull", R"({"data":{"state":null}})", {}},
        ClusterCase{"MissingData", R"({"msg":"m"})", {0, "m", {}}},
        ClusterCase{"DuplicateScalarOverwrites", R"({"msg":"a","msg":"b"})", {0, "b", {}}},
        ClusterCase{"DuplicateThenNullKeeps", R"({"msg":"a","msg":null})", {0, "a", {}}},
        ClusterCase{"DuplicateObjectMerges", R"({"data":{"state":1},"data":{}})", {0, "", {1}}},
        ClusterCase{"Int64Min", R"({"status":-9223372036854775808})", {kMin, "", {}}},
        ClusterCase{"Int64Max", R"({"status":9223372036854775807})", {kMax, "", {}}},
        ClusterCase{"MinusZero", R"({"status":-0})", {0, "", {}}},
        ClusterCase{"DeepUnknownValue", "{\"x\":" + Nested(5000) + ",\"status\":1}", {1, "", {}}},
        ClusterCase{"WhiteSpaceAround", " \t\r\n{ \"status\" : 1 } \n", {1, "", {}}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    TypeErrors, ClusterDecodeError,
    testing::Values(
        ErrorCase{"IntFromFraction", R"({"status":1.0})",
                  "json: cannot decode number 1.0 into field Cluster.status of type int64"},
        ErrorCase{"IntFromExponent", R"({"status":1e3})",
                  "json: cannot decode number 1e3 into field Cluster.status of type int64"},
        ErrorCase{"IntAboveMax", R"({"status":9223372036854775808})",
                  "json: cannot decode number 9223372036854775808 into field "
                  "Cluster.status of type int64"},
        ErrorCase{"IntBelowMin", R"({"status":-9223372036854775809})",
                  "json: cannot decode number -9223372036854775809 into field "
                  "Cluster.status of type int64"},
        ErrorCase{"IntBeyondUint64", R"({"status":18446744073709551616})",
                  "json: cannot decode number 18446744073709551616 into field "
                  "Cluster.status of type int64"},
        ErrorCase{"StringForInt", R"({"status":"ok"})",
                  "json: cannot decode string into field Cluster.status of type int64"},
        ErrorCase{"NumberForString", R"({"msg":5})",
                  "json: cannot decode number into field Cluster.msg of type string"},
        ErrorCase{"ObjectForString", R"({"msg":{}})",
                  "json: cannot decode object into field Cluster.msg of type string"},
        ErrorCase{"ArrayForObject", R"({"data":[]})",
                  "json: cannot decode array into field Cluster.data of type "
                  "collector.Data"},
        ErrorCase{"BoolForInt", R"({"status":true})",
                  "json: cannot decode bool into field Cluster.status of type int64"},
        ErrorCase{"BoolForString", R"({"msg":false})",
                  "json: cannot decode bool into field Cluster.msg of type string"},
        ErrorCase{"BoolForObject", R"({"data":true})",
                  "json: cannot decode bool into field Cluster.data of type "
                  "collector.Data"},
        ErrorCase{"BoolInNestedObject", R"({"data":{"state":false}})",
                  "json: cannot decode bool into field Data.data.state of type int64"},
        ErrorCase{"TopLevelArray", "[]",
                  "json: cannot decode array into a value of type collector.Cluster"},
        ErrorCase{"TopLevelBool", "true",
                  "json: cannot decode bool into a value of type collector.Cluster"},
        ErrorCase{"TopLevelNumber", "12",
                  "json: cannot decode number into a value of type collector.Cluster"},
        ErrorCase{"FirstTypeErrorWins", R"({"status":"x","msg":1})",
                  "json: cannot decode string into field Cluster.status of type int64"},
        ErrorCase{"SyntaxErrorWinsOverTypeError", R"({"status":"x",)",
                  "unexpected end of JSON input"},
        ErrorCase{"SyntaxErrorLaterWins", R"({"status":"x"}})",
                  "invalid character '}' after top-level value"}),
    [](const auto& info) { return std::string(info.param.name); });

// Bodies that aren't one complete JSON value. Values under unknown keys are still checked, so [1,}
// fails although nothing would be stored from it. In TooDeep the object adds one level to the
// 10000 arrays, 10001 in all, and the error falls on an opening bracket. The stray byte FF is
// reported as the character U+00FF, whose UTF-8 form is C3 BF.
INSTANTIATE_TEST_SUITE_P(
    BodyErrors, ClusterDecodeError,
    testing::Values(ErrorCase{"HtmlPage", "<html><body>502 Bad Gateway</body></html>",
                              "invalid character '<' looking for beginning of value"},
                    ErrorCase{"Empty", "", "unexpected end of JSON input"},
                    ErrorCase{"OnlyWhiteSpace", " \n", "unexpected end of JSON input"},
                    ErrorCase{"Truncated", R"({"msg":"su)", "unexpected end of JSON input"},
                    ErrorCase{"TrailingData", R"({"msg":"a"} x)",
                              "invalid character 'x' after top-level value"},
                    ErrorCase{"SecondValue", "{}{}", "invalid character '{' after top-level value"},
                    ErrorCase{"UnknownValueStillChecked", R"({"x":[1,}],"msg":"a"})",
                              "invalid character '}' looking for beginning of value"},
                    ErrorCase{
                        "InvalidUtf8OutsideString", "{\xFF}",
                        "invalid character '\xC3\xBF' looking for beginning of object key string"},
                    ErrorCase{"TooDeep", "{\"x\":" + Nested(10000) + "}",
                              "invalid character '[' exceeded max depth"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Texts, ClusterDecode,
    testing::Values(
        ClusterCase{"InvalidByte",
                    "{\"msg\":\"a\xFF"
                    "b\"}",
                    {0, "a" + kFFFD + "b", {}}},
        ClusterCase{"TruncatedSequence",
                    "{\"msg\":\"\xE6\x88"
                    "A\"}",
                    {0, kFFFD + kFFFD + "A", {}}},
        ClusterCase{
            "EncodedSurrogate", "{\"msg\":\"\xED\xA0\x80\"}", {0, kFFFD + kFFFD + kFFFD, {}}},
        ClusterCase{"ValidMultiByteKept",
                    "{\"msg\":\"\xE6\x88\x90\xF0\x9F\x98\x80\"}",
                    {0, "\xE6\x88\x90\xF0\x9F\x98\x80", {}}},
        ClusterCase{"LoneHighSurrogate", R"({"msg":"\ud800"})", {0, kFFFD, {}}},
        ClusterCase{"LoneLowSurrogate", R"({"msg":"x\udc00y"})", {0, "x" + kFFFD + "y", {}}},
        ClusterCase{"HighThenNonSurrogate", R"({"msg":"\ud800\u0041"})", {0, kFFFD + "A", {}}},
        ClusterCase{
            "HighThenPair", R"({"msg":"\ud800\ud83d\ude00"})", {0, kFFFD + "\xF0\x9F\x98\x80", {}}},
        ClusterCase{"EscapedBackslashIsNoEscape", R"({"msg":"\\ud800"})", {0, "\\ud800", {}}},
        ClusterCase{
            "Escapes", R"({"msg":"\"\\\/\b\f\n\r\t\u00e9"})", {0, "\"\\/\b\f\n\r\t\xC3\xA9", {}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Same shape as ClusterCase, but the expected record holds a list, so a row also fixes the number
// and order of its elements.
struct LookupCase {
  const char* name;
  std::string body;
  ClusterLookup want;
};

class LookupDecode : public testing::TestWithParam<LookupCase> {};

TEST_P(LookupDecode, Binds) {
  const LookupCase& c = GetParam();
  ClusterLookup got;
  ASSERT_EQ(DecodeError(c.body, got), "");
  EXPECT_EQ(got, c.want);
}

class LookupDecodeError : public testing::TestWithParam<ErrorCase> {};

TEST_P(LookupDecodeError, Fails) {
  ClusterLookup got;
  EXPECT_EQ(DecodeError(GetParam().body, got), GetParam().error);
}

// Builds an expected element from a default one and lets set change just the fields under test, so
// the other fields are compared against their defaults.
template <class Set>
DataLookup Element(Set set) {
  DataLookup d;
  set(d);
  return d;
}

// The float parameter means the compiler rounds the expected literal, and the test then compares
// it for equality with what the decoder made of the decimal text.
DataLookup WithId(float id) {
  return Element([id](DataLookup& d) { d.BrokerId = id; });
}

// List handling and float conversion. A null element becomes a default record, and null for the
// whole list empties it. Floats round to the nearest value: 16777217 is 2^24 + 1, halfway between
// two floats, and goes to the even neighbour 16777216. 1e-45 rounds to the smallest subnormal,
// while 1e-60 becomes zero without an error. The bytes E2 84 AA are U+212A, the Kelvin sign, which
// folds onto "k" and so matches "brokerName".
INSTANTIATE_TEST_SUITE_P(
    List, LookupDecode,
    testing::Values(
        LookupCase{
            "AllFields",
            R"({"status":0,"msg":"ok","data":[{"condition":1,"ipv4":"10.0.0.1","ipv6":"::1",)"
            R"("port":9601,"brokerId":3,"brokerName":"b1","lastConnTime":1.5,"isproxy":0,)"
            R"("extra":[{}]},{"condition":2}]})",
            {0,
             "ok",
             {DataLookup{1, "10.0.0.1", "::1", 9601, 3.0f, "b1", 1.5f, 0},
              Element([](DataLookup& d) { d.Condition = 2; })}}},
        LookupCase{"KelvinSignFoldsOntoK",
                   "{\"data\":[{\"bro\xE2\x84\xAA"
                   "erName\":\"b\"}]}",
                   {0, "", {Element([](DataLookup& d) { d.BrokerName = "b"; })}}},
        LookupCase{"NullElementIsZero", R"({"data":[null]})", {0, "", {DataLookup{}}}},
        LookupCase{"NullData", R"({"data":null})", {}},
        LookupCase{"EmptyData", R"({"data":[]})", {}},
        LookupCase{"DuplicateArrayReusesElements",
                   R"({"data":[{"port":1,"isproxy":2},{"port":3}],"data":[{"port":5}]})",
                   {0, "", {Element([](DataLookup& d) {
                      // The second array overwrites port 1 with 5 in the first element and drops
                      // the second element, as it has just one of its own.
                      d.Port = 5;
                      // Left over from the first array: the element is reused, and the second
                      // array doesn't mention isproxy.
                      d.Isproxy = 2;
                    })}}},
        LookupCase{"DuplicateArrayThenNullEmpties", R"({"data":[{"port":1}],"data":null})", {}},
        LookupCase{
            "FloatFromExponent", R"({"data":[{"brokerId":1e3}]})", {0, "", {WithId(1000.0f)}}},
        LookupCase{"FloatRoundsToNearest",
                   R"({"data":[{"brokerId":16777217},{"brokerId":0.1}]})",
                   {0, "", {WithId(16777216.0f), WithId(0.1f)}}},
        LookupCase{"FloatLargest",
                   R"({"data":[{"brokerId":-3.4028235e38}]})",
                   {0, "", {WithId(-std::numeric_limits<float>::max())}}},
        LookupCase{"FloatSubnormal",
                   R"({"data":[{"brokerId":1e-45}]})",
                   {0, "", {WithId(std::numeric_limits<float>::denorm_min())}}},
        LookupCase{
            "FloatUnderflowIsZero", R"({"data":[{"brokerId":1e-60}]})", {0, "", {WithId(0)}}},
        LookupCase{"FloatHugeInteger",
                   R"({"data":[{"brokerId":18446744073709551616}]})",
                   {0, "", {WithId(18446744073709551616.0f)}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Paths through a list carry no index: a bad brokerId in an element reads
// "DataLookup.data.brokerId". When the element itself has the wrong kind, the path stops at the
// list's field, ClusterLookup.data, but the type named is the element's. 3.4028236e38 lies past
// the midpoint between the largest float and 2^128, so it overflows, whereas 3.4028235e38 in the
// List suite still rounds to the largest float.
INSTANTIATE_TEST_SUITE_P(
    ListErrors, LookupDecodeError,
    testing::Values(ErrorCase{"FloatOverflow", R"({"data":[{"brokerId":1e39}]})",
                              "json: cannot decode number 1e39 into field DataLookup.data.brokerId "
                              "of type float32"},
                    ErrorCase{"FloatJustAboveLargest",
                              R"({"data":[{"lastConnTime":3.4028236e38}]})",
                              "json: cannot decode number 3.4028236e38 into field "
                              "DataLookup.data.lastConnTime of type float32"},
                    ErrorCase{"IntFractionInElement", R"({"data":[{"condition":1.5}]})",
                              "json: cannot decode number 1.5 into field DataLookup.data.condition "
                              "of type int64"},
                    ErrorCase{"ObjectForArray", R"({"data":{}})",
                              "json: cannot decode object into field ClusterLookup.data of type "
                              "[]collector.DataLookup"},
                    ErrorCase{"NumberElement", R"({"data":[1]})",
                              "json: cannot decode number into field ClusterLookup.data of type "
                              "collector.DataLookup"},
                    ErrorCase{"BoolElement", R"({"data":[true]})",
                              "json: cannot decode bool into field ClusterLookup.data of type "
                              "collector.DataLookup"},
                    ErrorCase{"StringForFloat", R"({"data":[{"brokerId":"1"}]})",
                              "json: cannot decode string into field DataLookup.data.brokerId of "
                              "type float32"}),
    [](const auto& info) { return std::string(info.param.name); });

// A record whose keys fold onto each other: the exact key wins, otherwise the
// first declared field.
struct Twins {
  std::string Lower, Upper;
};

}  // namespace

// A specialization must be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before this and reopened after it. It must also come before the first Decode
// into a Twins.
template <>
struct json::Fields<Twins> {
  static constexpr auto list =
      std::tuple{json::Field("ab", &Twins::Lower), json::Field("AB", &Twins::Upper)};
};

namespace {

// "AB" would also match the first field if case were ignored, so finding "u" in Upper shows that
// an exact match is preferred over declaration order. "aB" equals neither key and goes to Lower,
// the field listed first.
TEST(KeyMatch, ExactBeforeFolded) {
  Twins t;
  ASSERT_FALSE(json::Decode(R"({"AB":"u","ab":"l"})", t));
  EXPECT_EQ(t.Lower, "l");
  EXPECT_EQ(t.Upper, "u");
  Twins folded;
  ASSERT_FALSE(json::Decode(R"({"aB":"x"})", folded));
  EXPECT_EQ(folded.Lower, "x");
  EXPECT_EQ(folded.Upper, "");
}

TEST(Decode, ManyElementsKeepTheirValues) {
  // Elements are appended while earlier ones are already filled; a growing
  // vector must not lose them.
  std::string body = R"({"data":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) body += ',';
    // The index appears in both port and brokerName, so a lost, swapped or overwritten element
    // shows up. The long name is meant to exceed the string's inline buffer, which makes its
    // storage move with the element.
    body += R"({"port":)" + std::to_string(i) + R"(,"brokerName":"broker-)" + std::to_string(i) +
            R"(-with-a-name-longer-than-inline"})";
  }
  body += "]}";
  ClusterLookup got;
  ASSERT_EQ(DecodeError(body, got), "");
  // Must hold before the loop below, which indexes up to 999 without a bounds check.
  ASSERT_EQ(got.Data.size(), 1000u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(got.Data[i].Port, i);
    EXPECT_EQ(got.Data[i].BrokerName,
              "broker-" + std::to_string(i) + "-with-a-name-longer-than-inline");
  }
}

TEST(Decode, LongEscapedTextArrivesWhole) {
  // Escaped texts reach the binder in pieces; all of them belong to the value.
  std::string value;
  std::string escaped;
  // Even steps add "x" and odd steps add U+00E9, two bytes in value but a six-character escape in
  // the body. That makes 30000 decoded bytes from 70000 characters, with the text switching
  // between plain and escaped at every step.
  for (int i = 0; i < 20000; ++i) {
    value += i % 2 ? "\xC3\xA9" : "x";
    escaped += i % 2 ? "\\u00e9" : "x";
  }
  Cluster got;
  ASSERT_EQ(DecodeError(R"({"msg":")" + escaped + "\"}", got), "");
  EXPECT_EQ(got.Msg, value);
}

}  // namespace
