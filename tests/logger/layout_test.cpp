/*
 * Checks the text form of a log entry: order and omission of fields, quoting of values, time
 * offsets, and the function name and file path taken from the call site. MessageEntry builds an
 * entry with a fixed time and Line renders it through AppendLine. Times are printed in the local
 * zone, so the tests that compare whole lines first pin the zone with ScopedZone. The hook and the
 * signature trimming are tested separately from the layout.
 */
#include "logger/layout.hpp"

#include <gtest/gtest.h>

#include "logger/caller.hpp"
#include "logger/hook.hpp"
#include "support.hpp"

namespace logger {
namespace {

using testing::ScopedZone;
using testing::Utc;

// Leaves the caller unset, so a line made from this entry has no func or file field until a test
// adds one.
Entry MessageEntry(std::string message) {
  Entry entry;
  entry.level = Level::kInfo;
  entry.message = std::move(message);
  entry.time = Utc(2024, 5, 6, 5, 45, 12);
  return entry;
}

std::string Line(const Entry& entry) {
  std::string out;
  AppendLine(out, entry);
  return out;
}

struct QuotingCase {
  const char* name;
  std::string message;
  std::string field;  // how msg appears in the line
};

class MessageQuoting : public ::testing::TestWithParam<QuotingCase> {};

TEST_P(MessageQuoting, MsgField) {
  const ScopedZone zone("UTC0");
  EXPECT_EQ(Line(MessageEntry(GetParam().message)),
            "time=\"2024-05-06T05:45:12Z\" level=info msg=" + GetParam().field + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Values, MessageQuoting,
    ::testing::Values(
        QuotingCase{"plain", "ok", "ok"}, QuotingCase{"path_like", "a/b.c", "a/b.c"},
        QuotingCase{"every_unquoted_sign", "Az09-._/@^+", "Az09-._/@^+"},
        QuotingCase{"space", "collecting data", "\"collecting data\""},
        QuotingCase{"colon", "a:b", "\"a:b\""}, QuotingCase{"equals", "k=v", "\"k=v\""},
        QuotingCase{"comma", "a,b", "\"a,b\""},
        QuotingCase{"double_quote", "say \"hi\"", R"("say \"hi\"")"},
        QuotingCase{"backslash", R"(a\b)", R"("a\\b")"},
        QuotingCase{"named_escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        QuotingCase{"newline_stays_on_one_line", "first\nsecond", R"("first\nsecond")"},
        QuotingCase{"other_controls", std::string("\x01\x1b\x00", 3), R"("\x01\x1b\x00")"},
        QuotingCase{"delete", "\x7f", R"("\x7f")"},
        QuotingCase{"invalid_utf8", "\xff\xc3(", R"("\xff\xc3(")"},
        QuotingCase{"truncated_sequence", "\xe6\x88", R"("\xe6\x88")"},
        QuotingCase{"cjk", "成功", "\"成功\""}, QuotingCase{"soft_hyphen", "\u00ad", R"("\u00ad")"},
        QuotingCase{"line_separator", "\u2028", R"("\u2028")"},
        QuotingCase{"non_bmp_printable", "\U0001F600", "\"\U0001F600\""},
        QuotingCase{"non_bmp_unassigned", "\U000E01F0", R"("\U000e01f0")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LineLayout, FieldsInOrderWithCallerAndWithout) {
  const ScopedZone zone("UTC0");
  Entry entry = MessageEntry("collecting data");
  entry.caller = Caller{"collector::Exporter::Collect", "quarvel_exporter/collector/exporter", 67};
  EXPECT_EQ(
      Line(entry),
      "time=\"2024-05-06T05:45:12Z\" level=info msg=\"collecting data\" "
      "func=\"collector::Exporter::Collect\" file=\"quarvel_exporter/collector/exporter:67\"\n");

  // An empty function name and an empty message drop their fields entirely instead of printing
  // func="" or msg="".
  entry.caller->function.clear();
  entry.message.clear();
  entry.level = Level::kDebug;
  EXPECT_EQ(Line(entry),
            "time=\"2024-05-06T05:45:12Z\" level=debug "
            "file=\"quarvel_exporter/collector/exporter:67\"\n");

  // Without a caller both func and file are left out, so only time and level remain.
  entry.caller.reset();
  entry.level = Level::kWarning;
  EXPECT_EQ(Line(entry), "time=\"2024-05-06T05:45:12Z\" level=warning\n");

  // A path with characters that need escaping keeps the line number inside the quotes.
  entry.caller = Caller{"f", "dir with \"q\"/x.cpp", 9};
  EXPECT_EQ(Line(entry),
            "time=\"2024-05-06T05:45:12Z\" level=warning func=f "
            "file=\"dir with \\\"q\\\"/x.cpp:9\"\n");
}

TEST(LineLayout, LevelWords) {
  // Indexed by the level's numeric value, so this order must match the enumerators from panic at 0
  // to trace at 6.
  const char* const words[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  for (const Level level : kAllLevels) {
    EXPECT_EQ(LevelWord(level), words[static_cast<int>(level)]);
  }
}

// POSIX zone strings count hours west of Greenwich, so their sign is the reverse of the printed
// offset: "CST-8" gives +08:00. "XYZ+11" takes 05:45 back eleven hours to 18:45 on the previous
// day.
TEST(TimeField, LocalTimeWithOffsetOrZ) {
  struct Case {
    const char* zone;
    std::string expected;
  } const cases[] = {
      {"UTC0", "2024-05-06T05:45:12Z"},
      {"CST-8", "2024-05-06T13:45:12+08:00"},
      {"NST+3:30", "2024-05-06T02:15:12-03:30"},
      {"XYZ+11", "2024-05-05T18:45:12-11:00"},
  };
  for (const Case& c : cases) {
    const ScopedZone zone(c.zone);
    std::string out;
    // The fraction of the second is dropped, not rounded.
    AppendRfc3339(out, Utc(2024, 5, 6, 5, 45, 12) + std::chrono::milliseconds(999));
    EXPECT_EQ(out, c.expected) << c.zone;
  }
}

// The name has to be found between a return type and a parameter list that may themselves hold
// spaces, commas and brackets. The operator rows matter because "<" and "()" there belong to the
// name, and a lambda is reported under the function that encloses it.
TEST(FunctionName, QualifiedNameOutOfTheSignature) {
  struct Case {
    const char* signature;
    const char* name;
  } const cases[] = {
      {"void collector::Exporter::Collect(metrics::MetricSink&)", "collector::Exporter::Collect"},
      {"collector::Exporter::Exporter(int)", "collector::Exporter::Exporter"},
      {"int main()", "main"},
      {"const char* ns::Name() const", "ns::Name"},
      {"std::vector<std::pair<int, int> > ns::Pairs(int)", "ns::Pairs"},
      {"void ns::Apply(T) [with T = int]", "ns::Apply"},
      {"void ns::Box<T>::Put(T) [with T = int]", "ns::Box<T>::Put"},
      {"bool ns::operator<(const A&, const A&)", "ns::operator<"},
      {"void ns::Visitor::operator()(int) const", "ns::Visitor::operator()"},
      {"ns::Run()::<lambda(int)>", "ns::Run"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimFunctionName(c.signature), c.name) << c.signature;
}

// The project name must match a whole path component, including case: "xquarvel_exporter" and
// "Quarvel_exporter" leave the path unchanged. If it occurs twice, the last one counts. The
// shortened path is then normalized, which can remove the project name itself:
// "quarvel_exporter/../x.cpp" becomes "x.cpp".
TEST(DefaultFieldHook, ShortensThePathFromTheLastProjectComponent) {
  struct Case {
    const char* path;
    const char* shortened;
  } const cases[] = {
      {"/a/quarvel_exporter/b/quarvel_exporter/collector/scrape",
       "quarvel_exporter/collector/scrape"},
      {"/src/xquarvel_exporter/collector/scrape", "/src/xquarvel_exporter/collector/scrape"},
      {"quarvel_exporter/src/collector/exporter.cpp",
       "quarvel_exporter/src/collector/exporter.cpp"},
      {"/b/quarvel_exporter//src/./logger/../collector/x.cpp",
       "quarvel_exporter/src/collector/x.cpp"},
      {"/b/quarvel_exporter/../x.cpp", "x.cpp"},
      {"/b/quarvel_exporter/..", "."},
      {"/b/Quarvel_exporter/x.cpp", "/b/Quarvel_exporter/x.cpp"},
      {"/b/quarvel_exporter", "quarvel_exporter"},
  };
  DefaultFieldHook hook("quarvel_exporter");
  for (const Case& c : cases) {
    Entry entry;
    entry.caller = Caller{"f::g", c.path, 3};
    hook.Fire(entry);
    EXPECT_EQ(entry.caller->file, c.shortened) << c.path;
    EXPECT_EQ(entry.caller->function, "f::g");
  }

  // The hook must cope with an entry that has no caller, and must not create one.
  Entry noCaller;
  hook.Fire(noCaller);
  EXPECT_FALSE(noCaller.caller.has_value());

  // The hook asks for every level, in the order of kAllLevels, so no entry keeps its long path
  // because of its level.
  const std::vector<Level> levels = hook.Levels();
  EXPECT_EQ(levels, std::vector<Level>(kAllLevels.begin(), kAllLevels.end()));
}

}  // namespace
}  // namespace logger
