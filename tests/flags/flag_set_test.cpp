#include "flags/flag_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The program's own options, as operators know them.
flags::FlagSet programFlags() {
  flags::FlagSet set;
  set.String("web.listen-address", ":9601",
             "Address to listen on for web interface and telemetry.");
  set.String("web.telemetry-path", "/metrics", "Path under which to expose metrics.");
  set.Int("web.max-requests", 40,
          "Maximum number of metrics requests served at the same time, 0 for no limit.");
  set.String("host", "", "host");
  set.String("port", "", "port");
  set.String("logLevel", "error", "logLevel");
  set.String("bearer-token", "",
             "Optional bearer token sent in Authorization header on Quarvel management API calls.");
  set.Bool("tls-skip-verify", false,
           "Skip TLS certificate verification when calling the Quarvel management API.");
  return set;
}

struct Case {
  std::vector<std::string> args;
  flags::Outcome outcome;
  std::string message = "";  // for errors
  // Expectations on a successful parse; empty name = none.
  std::string textName = "";
  std::string textValue = "";
  bool skipVerify = false;
};

class FlagSetParse : public testing::TestWithParam<Case> {};

TEST_P(FlagSetParse, GivesOutcomeMessageAndValues) {
  const Case& c = GetParam();
  auto result = programFlags().Parse(c.args);
  ASSERT_EQ(result.outcome, c.outcome) << result.message;
  EXPECT_EQ(result.message, c.message);
  if (c.outcome != flags::Outcome::kParsed) return;
  if (!c.textName.empty()) {
    EXPECT_EQ(result.values.String(c.textName), c.textValue);
  }
  EXPECT_EQ(result.values.Bool("tls-skip-verify"), c.skipVerify);
}

using flags::Outcome;
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetParse,
    testing::Values(
        Case{{}, Outcome::kParsed, "", "web.listen-address", ":9601"},
        Case{{}, Outcome::kParsed, "", "logLevel", "error"}, Case{{"-h"}, Outcome::kHelp, ""},
        Case{{"--help=x"}, Outcome::kHelp, ""}, Case{{"-port", "1", "-help"}, Outcome::kHelp, ""},
        Case{{"-x"}, Outcome::kError, "flag provided but not defined: -x"},
        Case{{"-x=1"}, Outcome::kError, "flag provided but not defined: -x"},
        // Names are case-sensitive.
        Case{{"-loglevel", "debug"}, Outcome::kError, "flag provided but not defined: -loglevel"},
        // A switch takes no separate value: "false" is the first non-option,
        // so parsing ends there and the later option is ignored.
        Case{{"-tls-skip-verify", "false", "-port", "9"}, Outcome::kParsed, "", "port", "", true},
        Case{{"-tls-skip-verify=false"}, Outcome::kParsed, ""},
        Case{{"--tls-skip-verify=T"}, Outcome::kParsed, "", "", "", true},
        Case{{"-tls-skip-verify=maybe"},
             Outcome::kError,
             "invalid boolean value \"maybe\" for -tls-skip-verify: parse error"},
        Case{{"-tls-skip-verify="},
             Outcome::kError,
             "invalid boolean value \"\" for -tls-skip-verify: parse error"},
        Case{{"-bearer-token=", "-host", "h"}, Outcome::kParsed, "", "bearer-token", ""},
        Case{{"-bearer-token=a=b"}, Outcome::kParsed, "", "bearer-token", "a=b"},
        Case{{"-host", "h", "-port"}, Outcome::kError, "flag needs an argument: -port"},
        Case{{"--port=1"}, Outcome::kParsed, "", "port", "1"},
        // The next argument is the value even when it looks like an option.
        Case{{"-port", "-5"}, Outcome::kParsed, "", "port", "-5"},
        Case{{"---x"}, Outcome::kError, "bad flag syntax: ---x"},
        Case{{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
        Case{{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
        Case{{"-", "-x"}, Outcome::kParsed, "", "host", ""},
        Case{{"--", "-x"}, Outcome::kParsed, "", "host", ""},
        Case{{"-host", "a", "stop", "-x"}, Outcome::kParsed, "", "host", "a"},
        Case{{"-host", "a", "--host=b"}, Outcome::kParsed, "", "host", "b"},
        Case{{"-tls-skip-verify", "-tls-skip-verify=0"}, Outcome::kParsed, ""}));

TEST(FlagSetUsage, MatchesTheProgramHelpByteForByte) {
  const std::string expected =
      "Usage of ./quarvel_exporter:\n"
      "  -bearer-token string\n"
      "    \tOptional bearer token sent in Authorization header on Quarvel management API "
      "calls.\n"
      "  -host string\n"
      "    \thost\n"
      "  -logLevel string\n"
      "    \tlogLevel (default \"error\")\n"
      "  -port string\n"
      "    \tport\n"
      "  -tls-skip-verify\n"
      "    \tSkip TLS certificate verification when calling the Quarvel management API.\n"
      "  -web.listen-address string\n"
      "    \tAddress to listen on for web interface and telemetry. (default \":9601\")\n"
      "  -web.max-requests int\n"
      "    \tMaximum number of metrics requests served at the same time, 0 for no limit. "
      "(default 40)\n"
      "  -web.telemetry-path string\n"
      "    \tPath under which to expose metrics. (default \"/metrics\")\n";
  EXPECT_EQ(programFlags().Usage("./quarvel_exporter"), expected);
}

TEST(FlagSetUsage, QuotesDefaultsAndShowsSwitchesThatDefaultOn) {
  flags::FlagSet set;
  set.String("sep", "a\"b\t", "separator");
  set.Bool("on", true, "first line\nsecond line");
  set.Bool("v", false, "verbose");
  EXPECT_EQ(set.Usage("p"),
            "Usage of p:\n"
            "  -on\n"
            "    \tfirst line\n"
            "    \tsecond line (default true)\n"
            "  -sep string\n"
            "    \tseparator (default \"a\\\"b\\t\")\n"
            "  -v\tverbose\n");
}

TEST(FlagSetParse, NumberOptionTakesASignedDecimal) {
  struct NumberCase {
    std::vector<std::string> args;
    std::int64_t value;
    std::string message;  // empty for a successful parse
  };
  for (const auto& c : std::vector<NumberCase>{
           {{}, 40, ""},
           {{"-web.max-requests", "2"}, 2, ""},
           {{"--web.max-requests=0"}, 0, ""},
           {{"-web.max-requests", "+7"}, 7, ""},
           {{"-web.max-requests", "-1"}, -1, ""},
           {{"-web.max-requests", "9223372036854775807"}, INT64_MAX, ""},
           {{"-web.max-requests", "x"},
            0,
            "invalid value \"x\" for flag -web.max-requests: parse error"},
           {{"-web.max-requests="},
            0,
            "invalid value \"\" for flag -web.max-requests: parse error"},
           {{"-web.max-requests", "2.5"},
            0,
            "invalid value \"2.5\" for flag -web.max-requests: parse error"},
           {{"-web.max-requests", "+-1"},
            0,
            "invalid value \"+-1\" for flag -web.max-requests: parse error"},
           {{"-web.max-requests", "9223372036854775808"},
            0,
            "invalid value \"9223372036854775808\" for flag -web.max-requests: value out of range"},
           {{"-web.max-requests"}, 0, "flag needs an argument: -web.max-requests"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = programFlags().Parse(c.args);
    if (c.message.empty()) {
      ASSERT_EQ(result.outcome, flags::Outcome::kParsed) << result.message;
      EXPECT_EQ(result.values.Int("web.max-requests"), c.value);
    } else {
      EXPECT_EQ(result.outcome, flags::Outcome::kError);
      EXPECT_EQ(result.message, c.message);
    }
  }
}

TEST(FlagSetParse, DefinedHelpOptionIsAnOrdinaryOption) {
  flags::FlagSet set;
  set.Bool("h", false, "hosts");
  auto result = set.Parse({"-h"});
  ASSERT_EQ(result.outcome, flags::Outcome::kParsed);
  EXPECT_TRUE(result.values.Bool("h"));
}

}  // namespace
