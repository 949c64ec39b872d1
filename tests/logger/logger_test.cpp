/*
 * Checks the lines Logger produces, mostly against exact expected text. CapturedLogger collects
 * lines in memory with the clock stopped at one moment, so time stamps can be spelled out in full.
 * Further tests cover levels, failed writes, the exit on fatal, the standard log bridge and the
 * dated file behind its link. Tests that compare a time stamp or a dated name set a ScopedZone
 * first, because both follow the local zone.
 */
#include "logger/logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/setup.hpp"
#include "logger/standard_log_bridge.hpp"
#include "support.hpp"

namespace logger {
namespace {

using testing::CaptureOutput;
using ::testing::HasSubstr;
using testing::ScopedZone;
using ::testing::StartsWith;
using testing::Utc;

struct FakeError {
  std::string text;
};

// A logger writing into memory at a fixed moment.
struct CapturedLogger {
  // Declared before log, whose initializer takes this pointer; sharing it lets Lines() read what
  // the logger wrote.
  std::shared_ptr<CaptureOutput> output = std::make_shared<CaptureOutput>();
  Logger log{output, [] { return Utc(2024, 5, 6, 13, 45, 12); }};

  std::vector<std::string> Lines() const { return output->Lines(); }
  // The msg field of the only line written, or "<none>".
  std::string OnlyMsg() const {
    // A count other than one comes back as text such as "<2 lines>", which equals no expected
    // message and shows the count.
    const auto lines = Lines();
    if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines>";
    const std::size_t start = lines[0].find(" msg=");
    if (start == std::string::npos) return "<none>";
    // The field ends at the first " func=" after it. Quotes around the text are kept.
    const std::size_t end = lines[0].find(" func=", start);
    return lines[0].substr(start + 5, end - start - 5);
  }
};

// LogPrint puts a space between neighbours only when neither is a string: "n=", 1, -2, "k", 3u
// gives n=1 -2k3, with its one space between the two numbers. LogLine separates all operands.
// LogFormat marks a missing or spare operand inside the text instead of failing. A message with a
// space in it is quoted while ab stays bare, and an empty call writes a line without a msg field.
TEST(MessageForms, OperandsBecomeTheMessageText) {
  struct Case {
    const char* name;
    std::function<void(Logger&)> call;
    std::string msg;
  } const cases[] = {
      {"print text then error",
       [](Logger& l) { l.LogPrint(Level::kError, "connect fail:", FakeError{"refused"}); },
       "\"connect fail:refused\""},
      {"print two numbers", [](Logger& l) { l.LogPrint(Level::kError, 1, 2); }, "\"1 2\""},
      {"print two texts", [](Logger& l) { l.LogPrint(Level::kError, "a", std::string("b")); },
       "ab"},
      {"print two errors",
       [](Logger& l) { l.LogPrint(Level::kError, FakeError{"x"}, FakeError{"y"}); }, "\"x y\""},
      {"print mixed",
       [](Logger& l) { l.LogPrint(Level::kError, "n=", 1, -2, std::string_view("k"), 3u); },
       "\"n=1 -2k3\""},
      {"print floats and bools",
       [](Logger& l) { l.LogPrint(Level::kError, 1e6, 0.5, 123456.0, 1e-5, true); },
       "\"1e+06 0.5 123456 1e-05 true\""},
      {"print nothing", [](Logger& l) { l.LogPrint(Level::kError); }, "<none>"},
      {"line two texts", [](Logger& l) { l.LogLine(Level::kInfo, "Listening on", ":9601"); },
       "\"Listening on :9601\""},
      {"line one text", [](Logger& l) { l.LogLine(Level::kInfo, "collecting data"); },
       "\"collecting data\""},
      {"line mixed", [](Logger& l) { l.LogLine(Level::kInfo, "a", 1, FakeError{"e"}); },
       "\"a 1 e\""},
      {"format text",
       [](Logger& l) { l.LogFormat(Level::kInfo, "start call scrapeFnc: %s", "ClusterRelated"); },
       "\"start call scrapeFnc: ClusterRelated\""},
      {"format verbs and percent",
       [](Logger& l) { l.LogFormat(Level::kInfo, "%d%% of %v", 50, FakeError{"all"}); },
       "\"50% of all\""},
      {"format missing operand", [](Logger& l) { l.LogFormat(Level::kInfo, "a %s"); },
       "\"a %!s(MISSING)\""},
      {"format extra operand", [](Logger& l) { l.LogFormat(Level::kInfo, "a", 7); },
       "\"a%!(EXTRA 7)\""},
  };
  for (const Case& c : cases) {
    CapturedLogger captured;
    c.call(captured.log);
    EXPECT_EQ(captured.OnlyMsg(), c.msg) << c.name;
  }
}

TEST(Logger, WholeLineCarriesTheCallSite) {
  // In this notation the sign counts west of Greenwich: CST-8 is eight hours ahead of UTC, so
  // 13:45:12 is written as 21:45:12+08:00.
  const ScopedZone zone("CST-8");
  CapturedLogger captured;
  captured.log.AddHook(std::make_shared<DefaultFieldHook>("quarvel_exporter"));
  // The call must stay on the very next line: its number is part of the expected file field.
  const int line = __LINE__ + 1;
  captured.log.LogPrint(Level::kInfo, "collecting data");
  const auto lines = captured.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "time=\"2024-05-06T21:45:12+08:00\" level=info msg=\"collecting data\" "
            "func=\"logger::{anonymous}::Logger_WholeLineCarriesTheCallSite_Test::TestBody\" "
            "file=\"quarvel_exporter/tests/logger/logger_test.cpp:" +
                std::to_string(line) + "\"\n");
}

// Just info, debug and error are accepted, in exactly that spelling; the other texts, even warning
// and trace, end in kError.
TEST(Logger, SetLevelFromText) {
  struct Case {
    const char* text;
    Level level;
  } const cases[] = {
      {"info", Level::kInfo},  {"debug", Level::kDebug},   {"error", Level::kError},
      {"INFO", Level::kError}, {"warning", Level::kError}, {"trace", Level::kError},
      {"", Level::kError},     {"info ", Level::kError},
  };
  for (const Case& c : cases) {
    Logger log(std::make_shared<CaptureOutput>());
    // No case expects kTrace, so a text call that changed nothing would show up.
    log.SetLevel(Level::kTrace);
    log.SetLevel(c.text);
    EXPECT_EQ(log.CurrentLevel(), c.level) << '"' << c.text << '"';
  }
}

TEST(Logger, LevelFiltersEveryForm) {
  CapturedLogger captured;
  EXPECT_EQ(captured.log.CurrentLevel(), Level::kInfo);
  captured.log.SetLevel("error");
  captured.log.LogPrint(Level::kInfo, "i");
  captured.log.LogLine(Level::kDebug, "d");
  captured.log.LogFormat(Level::kWarning, "w %s", "x");
  captured.log.LogNoCaller(Level::kInfo, "bridged");
  // LogNote writes at info, so it is dropped as well.
  LogNote(captured.log, "note");
  EXPECT_TRUE(captured.Lines().empty());

  captured.log.LogPrint(Level::kError, "e");
  // At kFatal this method writes its line and returns; it does not end the process as LogFatal
  // does.
  captured.log.LogNoCaller(Level::kFatal, "f");
  const auto lines = captured.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(" level=error msg=e func="));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" level=fatal msg=f\n"));
}

// The output loses the first line. Without a mirror the report carries that
// line, so it still reaches standard error; with one it is there already.
TEST(Logger, FailedWriteIsReportedAndLoggingGoesOn) {
  struct FlakyOutput final : Output {
    int calls = 0;
    std::vector<std::string> taken;
    sys::MaybeError Write(std::string_view line) override {
      if (++calls == 1) return sys::Error{"write x: no space left on device"};
      taken.emplace_back(line);
      return std::nullopt;
    }
  };
  for (const bool mirrored : {false, true}) {
    SCOPED_TRACE(mirrored ? "mirrored" : "no mirror");
    const ScopedZone zone("UTC0");
    auto output = std::make_shared<FlakyOutput>();
    auto mirror = std::make_shared<CaptureOutput>();
    Logger log(output, [] { return Utc(2024, 5, 6, 13, 45, 12); });
    if (mirrored) log.SetMirror(mirror);
    ::testing::internal::CaptureStderr();
    log.LogNoCaller(Level::kError, "lost");
    log.LogNoCaller(Level::kError, "kept");
    const std::string report = "Failed to write to log, write x: no space left on device\n";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              mirrored ? report : report + "time=\"2024-05-06T13:45:12Z\" level=error msg=lost\n");
    ASSERT_EQ(output->taken.size(), 1u);
    EXPECT_THAT(output->taken[0], HasSubstr("msg=kept"));
    // The mirror receives both lines, including the one the output refused; left unset, it stays
    // empty.
    EXPECT_EQ(mirror->Lines().size(), mirrored ? 2u : 0u);
  }
}

TEST(LoggerDeathTest, FatalWritesItsLineAndExitsWithOne) {
  // EXPECT_EXIT runs the block in a child process and matches its standard error, so the line has
  // to be out before the exit with code 1.
  EXPECT_EXIT(
      {
        Logger log;  // standard error
        log.SetLevel("error");
        log.LogFatal("server stopped: closed");
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"server stopped: closed\" func=");
}

// A note becomes one log line per text line: the carriage return is dropped and the closing
// newline adds no empty line, so the two notes give 2 + 1 lines. The date prefix stands only on a
// note's first line.
TEST(StandardLogBridge, PrefixOnTheFirstLineAndNoCaller) {
  const ScopedZone zone("UTC0");
  CapturedLogger captured;
  LogNote(captured.log, "http: Accept error: too many open files\r\nsecond line\n");
  LogNote(captured.log, "no newline");
  const auto lines = captured.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "time=\"2024-05-06T13:45:12Z\" level=info "
            "msg=\"2024/05/06 13:45:12 http: Accept error: too many open files\"\n");
  EXPECT_EQ(lines[1], "time=\"2024-05-06T13:45:12Z\" level=info msg=\"second line\"\n");
  EXPECT_EQ(lines[2],
            "time=\"2024-05-06T13:45:12Z\" level=info msg=\"2024/05/06 13:45:12 no newline\"\n");
}

// The order matters: the path is prepared first, then newLfsHook sends lines to a dated file and
// makes that path a link to it. The name ends in 00 at 13:44 because the base file covers a whole
// day.
TEST(Setup, LinesGoToTheDatedFileBehindTheLink) {
  const ScopedZone zone("UTC0");
  testing::TempDir dir;
  ::testing::internal::CaptureStdout();
  const std::string path =
      initLogPath(dir.path() + "/velko/", "quarvel_exporter.log", "quarvel_exporter.log");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "make directory success " + dir.path() + "/velko/\n");
  EXPECT_EQ(path, dir.path() + "/velko/quarvel_exporter.log");

  Logger log;
  initStdLogger(log);
  newLfsHook(log, path, [] { return Utc(2024, 5, 6, 13, 44, 47); });
  log.AddHook(std::make_shared<DefaultFieldHook>("quarvel_exporter"));
  log.LogPrint(Level::kInfo, "started");
  const std::string content = testing::ReadFile(path + ".2024050600");
  EXPECT_THAT(content, HasSubstr(" level=info msg=started func="));
  char target[256] = {};
  // readlink adds no terminating zero; the zeroed buffer and the byte held back provide it.
  ASSERT_GT(::readlink(path.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "quarvel_exporter.log.2024050600");
}

}  // namespace
}  // namespace logger
