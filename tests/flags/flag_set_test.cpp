/*
 * Checks how a flag set turns a list of arguments into an outcome, a message and typed values, and
 * how it prints its usage text. Most parsing rules sit in one table of cases, which a
 * parameterized test runs one by one against a fresh sample set. Separate tests cover number
 * options, the recorded positions of values and an option that takes over a help name. Messages
 * and usage texts are compared in full, so a change of wording or spacing in the parser shows up
 * here.
 */
#include "flags/flag_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A small set with the kinds of option the parser knows: text options with
// and without a default, and one switch.
flags::FlagSet sampleFlags() {
  // The options are added in an order other than by name, which lets the usage test below show
  // that the output is sorted. An option added here must also be added to the text that test
  // expects.
  flags::FlagSet set;
  set.String("addr", ":1", "address");
  set.String("name", "", "name");
  set.String("mode", "low", "mode");
  set.Bool("dry-run", false, "Only print what would be done.");
  return set;
}

// The table fills these fields by position, so a new field belongs at the end, with a default, or
// existing rows change meaning.
struct Case {
  std::vector<std::string> args;
  flags::Outcome outcome;
  // Compared for every outcome: rows for help or a successful parse expect it to be empty.
  std::string message = "";  // for errors
  // Expectations on a successful parse; empty name = none.
  std::string textName = "";
  // An empty value counts once textName is set: "-mode=" must give "" and not fall back to the
  // default "low".
  std::string textValue = "";
  // Checked after each successful parse, so a row that leaves this out also expects the switch to
  // be off.
  bool dryRun = false;
};

// Carries just the parameter type. The plain tests below that share its name do not derive from it
// and have no parameter to read.
class FlagSetParse : public testing::TestWithParam<Case> {};

TEST_P(FlagSetParse, GivesOutcomeMessageAndValues) {
  const Case& c = GetParam();
  // The set is a temporary, gone after this statement, so the result must not depend on it when
  // its values are read below.
  auto result = sampleFlags().Parse(c.args);
  ASSERT_EQ(result.outcome, c.outcome) << result.message;
  EXPECT_EQ(result.message, c.message);
  if (c.outcome != flags::Outcome::kParsed) return;
  if (!c.textName.empty()) {
    EXPECT_EQ(result.values.String(c.textName), c.textValue);
  }
  EXPECT_EQ(result.values.Bool("dry-run"), c.dryRun);
}

using flags::Outcome;
// Empty braces for the arguments stand for an empty command line, which yields the defaults. When
// an option is repeated the last one wins: "-name a --name=b" gives "b", and "-dry-run -dry-run=0"
// leaves the switch off.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagSetParse,
    testing::Values(
        Case{{}, Outcome::kParsed, "", "addr", ":1"}, Case{{}, Outcome::kParsed, "", "mode", "low"},
        Case{{"-h"}, Outcome::kHelp, ""}, Case{{"--help=x"}, Outcome::kHelp, ""},
        Case{{"-name", "1", "-help"}, Outcome::kHelp, ""},
        Case{{"-x"}, Outcome::kError, "flag provided but not defined: -x"},
        Case{{"-x=1"}, Outcome::kError, "flag provided but not defined: -x"},
        // Names are case-sensitive.
        Case{{"-Mode", "high"}, Outcome::kError, "flag provided but not defined: -Mode"},
        // A switch takes no separate value: "false" is where parsing stops,
        // and a word left there is refused rather than dropped with every
        // option after it.
        Case{{"-dry-run", "false", "-name", "9"},
             Outcome::kError,
             "unexpected argument \"false\" after the options; to set the switch write "
             "-dry-run=false"},
        Case{{"--dry-run", "T"},
             Outcome::kError,
             "unexpected argument \"T\" after the options; to set the switch write --dry-run=T"},
        // Only a word that reads as a switch value, right after a bare switch,
        // gets the hint.
        Case{{"-dry-run", "yes"}, Outcome::kError, "unexpected argument \"yes\" after the options"},
        Case{{"-dry-run=1", "false"},
             Outcome::kError,
             "unexpected argument \"false\" after the options"},
        Case{{"-name", "n", "false"},
             Outcome::kError,
             "unexpected argument \"false\" after the options"},
        Case{{"-dry-run", "--", "false"},
             Outcome::kError,
             "unexpected argument \"false\" after the options"},
        Case{{"-dry-run=false"}, Outcome::kParsed, ""},
        Case{{"--dry-run=T"}, Outcome::kParsed, "", "", "", true},
        Case{{"-dry-run=maybe"},
             Outcome::kError,
             "invalid boolean value \"maybe\" for -dry-run: parse error"},
        Case{
            {"-dry-run="}, Outcome::kError, "invalid boolean value \"\" for -dry-run: parse error"},
        Case{{"-mode=", "-name", "h"}, Outcome::kParsed, "", "mode", ""},
        Case{{"-mode=a=b"}, Outcome::kParsed, "", "mode", "a=b"},
        Case{{"-name", "h", "-addr"}, Outcome::kError, "flag needs an argument: -addr"},
        Case{{"--name=1"}, Outcome::kParsed, "", "name", "1"},
        // The next argument is the value even when it looks like an option.
        Case{{"-name", "-5"}, Outcome::kParsed, "", "name", "-5"},
        Case{{"---x"}, Outcome::kError, "bad flag syntax: ---x"},
        Case{{"-=x"}, Outcome::kError, "bad flag syntax: -=x"},
        Case{{"--=x"}, Outcome::kError, "bad flag syntax: --=x"},
        Case{{"-", "-x"}, Outcome::kError, "unexpected argument \"-\" after the options"},
        Case{{"--", "-x"}, Outcome::kError, "unexpected argument \"-x\" after the options"},
        Case{{"-name", "a", "--"}, Outcome::kParsed, "", "name", "a"},
        Case{{"-name", "a", "stop", "-x"},
             Outcome::kError,
             "unexpected argument \"stop\" after the options"},
        Case{{"-name", "a", "two\nlines"},
             Outcome::kError,
             "unexpected argument \"two\\nlines\" after the options"},
        Case{{"-name", "a", "--name=b"}, Outcome::kParsed, "", "name", "b"},
        Case{{"-dry-run", "-dry-run=0"}, Outcome::kParsed, ""}));

TEST(FlagSetUsage, SortsByNameAndShowsOnlyDefaultsThatAreSet) {
  // An empty text default and a switch that is off get no "(default ...)" note, and a switch has
  // no type word after its name.
  EXPECT_EQ(sampleFlags().Usage("./tool"),
            "Usage of ./tool:\n"
            "  -addr string\n"
            "    \taddress (default \":1\")\n"
            "  -dry-run\n"
            "    \tOnly print what would be done.\n"
            "  -mode string\n"
            "    \tmode (default \"low\")\n"
            "  -name string\n"
            "    \tname\n");
}

TEST(FlagSetUsage, QuotesDefaultsAndShowsSwitchesThatDefaultOn) {
  flags::FlagSet set;
  set.String("sep", "a\"b\t", "separator");
  set.Bool("on", true, "first line\nsecond line");
  set.Bool("v", false, "verbose");
  // The one-letter switch has its description on the same line after a tab, while "-on" puts it on
  // the next. Each line of a longer description is indented, and the default follows the last one.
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
  flags::FlagSet set;
  set.Int("max", 40, "maximum");
  EXPECT_EQ(set.Usage("p"), "Usage of p:\n  -max int\n    \tmaximum (default 40)\n");
  struct NumberCase {
    std::vector<std::string> args;
    // Not looked at in rows that expect an error; the 0 there is a filler.
    std::int64_t value;
    std::string message;  // empty for a successful parse
  };
  // The largest 64-bit value passes and one more is "out of range", not a "parse error". A single
  // sign is fine, two are not. "-max=" has an empty value, whereas a final "-max" has none, hence
  // the different messages.
  for (const auto& c : std::vector<NumberCase>{
           {{}, 40, ""},
           {{"-max", "2"}, 2, ""},
           {{"--max=0"}, 0, ""},
           {{"-max", "+7"}, 7, ""},
           {{"-max", "-1"}, -1, ""},
           {{"-max", "9223372036854775807"}, INT64_MAX, ""},
           {{"-max", "x"}, 0, "invalid value \"x\" for flag -max: parse error"},
           {{"-max="}, 0, "invalid value \"\" for flag -max: parse error"},
           {{"-max", "2.5"}, 0, "invalid value \"2.5\" for flag -max: parse error"},
           {{"-max", "+-1"}, 0, "invalid value \"+-1\" for flag -max: parse error"},
           {{"-max", "9223372036854775808"},
            0,
            "invalid value \"9223372036854775808\" for flag -max: value out of range"},
           {{"-max"}, 0, "flag needs an argument: -max"},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto result = set.Parse(c.args);
    if (c.message.empty()) {
      // Stops the whole test, later rows included, so that no value is read from a failed parse.
      ASSERT_EQ(result.outcome, flags::Outcome::kParsed) << result.message;
      EXPECT_EQ(result.values.Int("max"), c.value);
    } else {
      EXPECT_EQ(result.outcome, flags::Outcome::kError);
      EXPECT_EQ(result.message, c.message);
    }
  }
}

// Each value given is found where it stands, also one a later value
// replaced, and nothing past the end of the options is.
TEST(FlagSetParse, ReportsWhereEachValueStands) {
  const auto result = sampleFlags().Parse(
      {"-name", "a", "--mode=x=y", "-dry-run", "-dry-run=0", "-name", "-b", "--"});
  ASSERT_EQ(result.outcome, flags::Outcome::kParsed) << result.message;
  // Each entry holds the name, the index of the argument and the offset of the value in it. In
  // "--mode=x=y", argument 2, the value starts after the 7 characters of "--mode="; a value in an
  // argument of its own has offset 0. The bare "-dry-run" at index 3 has no written value and so
  // no entry.
  EXPECT_EQ(result.given, (std::vector<flags::GivenValue>{
                              {"name", 1, 0}, {"mode", 2, 7}, {"dry-run", 4, 9}, {"name", 6, 0}}));
  EXPECT_EQ(result.values.String("name"), "-b");
}

// In the sample set, which has no such option, "-h" asks for help; once defined, it is parsed like
// other switches.
TEST(FlagSetParse, DefinedHelpOptionIsAnOrdinaryOption) {
  flags::FlagSet set;
  set.Bool("h", false, "hosts");
  auto result = set.Parse({"-h"});
  ASSERT_EQ(result.outcome, flags::Outcome::kParsed);
  EXPECT_TRUE(result.values.Bool("h"));
}

}  // namespace
