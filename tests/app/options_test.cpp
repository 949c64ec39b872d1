// The program's own option set and the hiding of the token it carries.
#include "app/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Options are listed in byte order of their names, which puts log.stderr before logLevel because a
// dot sorts before a capital L. String options and the number show their type, switches do not; a
// default appears only when it is not empty or false, in quotes for strings and bare for the
// number. A new or reworded option has to be entered here at its sorted place.
TEST(Options, UsageTextByteForByte) {
  const std::string expected =
      "Usage of ./quarvel_exporter:\n"
      "  -bearer-token string\n"
      "    \tOptional bearer token sent in Authorization header on Quarvel management API "
      "calls.\n"
      "  -bearer-token-file string\n"
      "    \tFile holding the bearer token (one trailing newline is removed); read once at "
      "start-up, instead of -bearer-token.\n"
      "  -config.file string\n"
      "    \tPath to a file of clusters that probes may name as their target.\n"
      "  -host string\n"
      "    \thost\n"
      "  -log.directory string\n"
      "    \tDirectory of the log files and of the link to the current one; the working "
      "directory when it cannot be prepared. (default \"/var/log/velko/\")\n"
      "  -log.stderr\n"
      "    \tAlso write every log line to standard error, in the same layout.\n"
      "  -logLevel string\n"
      "    \tlogLevel (default \"error\")\n"
      "  -port string\n"
      "    \tport\n"
      "  -scrape.memory-budget string\n"
      "    \tMemory that the replies of all scrapes and probes may hold and decode to at once: "
      "bytes, or a number with the unit KiB, MiB, GiB or TiB. By default half of the process's "
      "memory limit less 64MiB, or 1GiB without a limit.\n"
      "  -scrape.operation-metrics\n"
      "    \tAlso export the outcome and duration of each management API operation and the "
      "build's version.\n"
      "  -tls-skip-verify\n"
      "    \tSkip TLS certificate verification when calling the Quarvel management API.\n"
      "  -version\n"
      "    \tPrint the version, revision and compiler of this build and exit.\n"
      "  -web.config.file string\n"
      "    \tPath to a web configuration file that turns on TLS and/or basic authentication for "
      "the exporter's own endpoint.\n"
      "  -web.listen-address string\n"
      "    \tAddress to listen on for web interface and telemetry. (default \":9601\")\n"
      "  -web.max-requests int\n"
      "    \tMaximum number of metrics requests served at the same time, 0 for no limit. "
      "(default 40)\n"
      "  -web.probe-path string\n"
      "    \tPath under which to expose the metrics of one cluster of -config.file, named by "
      "the target parameter. (default \"/probe\")\n"
      "  -web.telemetry-path string\n"
      "    \tPath under which to expose metrics. (default \"/metrics\")\n";
  EXPECT_EQ(app::DefineOptions().Usage("./quarvel_exporter"), expected);
}

TEST(Options, DefaultsOfAnEmptyCommandLine) {
  // Parse takes the arguments without the program name, so an empty list is a command line with no
  // options.
  const auto parsed = app::DefineOptions().Parse({});
  // Fatal, since the values of a failed parse say nothing about the defaults; the parser's message
  // is printed instead.
  ASSERT_EQ(parsed.outcome, flags::Outcome::kParsed) << parsed.message;
  const app::RunOptions options = app::ToRunOptions(parsed.values);
  EXPECT_EQ(options.listenAddress, ":9601");
  EXPECT_EQ(options.metricsPath, "/metrics");
  EXPECT_EQ(options.maxRequests, 40);
  EXPECT_EQ(options.host, "");
  EXPECT_EQ(options.port, "");
  EXPECT_EQ(options.logLevel, "error");
  EXPECT_EQ(options.logDirectory, "/var/log/velko/");
  EXPECT_FALSE(options.logStderr);
  EXPECT_EQ(options.bearerToken, "");
  EXPECT_FALSE(options.tlsSkipVerify);
  EXPECT_EQ(options.probePath, "/probe");
  EXPECT_FALSE(options.version);
}

// Each option lands in its own field.
TEST(Options, EveryOptionSetsItsField) {
  // Each text value differs from the others and from its default, so two swapped fields, or one
  // that is not filled, show up below. The switches are given bare, the rest in the equals form.
  const auto parsed = app::DefineOptions().Parse(
      {"-web.listen-address=:1", "-web.telemetry-path=/m", "-web.max-requests=3", "-host=h",
       "-port=9", "-logLevel=info", "-log.directory=/d", "-log.stderr", "-bearer-token=t",
       "-tls-skip-verify", "-bearer-token-file=/f", "-scrape.operation-metrics",
       "-web.config.file=/w", "-config.file=/c", "-web.probe-path=/p", "-version"});
  ASSERT_EQ(parsed.outcome, flags::Outcome::kParsed) << parsed.message;
  const app::RunOptions o = app::ToRunOptions(parsed.values);
  // Compared as one list, so a failure prints all the text fields side by side and a swap can be
  // seen at once.
  EXPECT_EQ(
      std::vector<std::string>({o.listenAddress, o.metricsPath, o.host, o.port, o.logLevel,
                                o.logDirectory, o.bearerToken, o.bearerTokenFile, o.webConfigFile,
                                o.clusterFile, o.probePath}),
      std::vector<std::string>({":1", "/m", "h", "9", "info", "/d", "t", "/f", "/w", "/c", "/p"}));
  EXPECT_EQ(o.maxRequests, 3);
  EXPECT_TRUE(o.logStderr && o.tlsSkipVerify && o.operationMetrics && o.version);
}

// What the program's names mean to the parser: only -tls-skip-verify,
// -log.stderr, -scrape.operation-metrics and -version are switches, and names
// are case-sensitive.
TEST(Options, OnlyTheSwitchesTakeNoValue) {
  const auto options = app::DefineOptions();
  // "false" does not belong to the switch: asked for verification, the
  // operator would get none and lose every later option.
  EXPECT_EQ(options.Parse({"-tls-skip-verify", "false", "-port", "9"}).message,
            "unexpected argument \"false\" after the options; to set the switch write "
            "-tls-skip-verify=false");
  {
    // An option that takes a value takes the next argument whatever it looks like. Here logLevel
    // receives "-tls-skip-verify", the switch stays off, and parsing goes on with -port.
    const auto parsed = options.Parse({"-logLevel", "-tls-skip-verify", "-port", "9"});
    ASSERT_EQ(parsed.outcome, flags::Outcome::kParsed);
    EXPECT_EQ(parsed.values.String("logLevel"), "-tls-skip-verify");
    EXPECT_FALSE(parsed.values.Bool("tls-skip-verify"));
    EXPECT_EQ(parsed.values.String("port"), "9");
  }
  // In the equals form a switch does read a value, but it has to be a boolean.
  EXPECT_EQ(options.Parse({"-tls-skip-verify=maybe"}).message,
            "invalid boolean value \"maybe\" for -tls-skip-verify: parse error");
  // Differs from -logLevel only in the case of one letter and is refused as unknown.
  EXPECT_EQ(options.Parse({"-loglevel", "debug"}).message,
            "flag provided but not defined: -loglevel");
}

// Runs HideBearerToken over a copy of `args` (program name first) and returns
// the argument area afterwards.
std::vector<std::string> AfterHiding(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers lead into the strings' own buffers, as the real argv leads into the process's
  // argument area. A write through them changes `args` itself, so `args` must not grow or be
  // reordered from here on.
  for (std::string& arg : args) argv.push_back(arg.data());
  // The parser gets copies without the program name, so its argument 0 is argv[1]. An offset
  // mistake in the hiding would strike the neighbouring argument and show in the returned list.
  // The list must hold at least the program name.
  const auto parsed =
      app::DefineOptions().Parse(std::vector<std::string>(args.begin() + 1, args.end()));
  // Works from the parse result, not from a search of the raw text. That is how a "-bearer-token"
  // that is really the value of -host is left alone.
  app::HideBearerToken(parsed, argv.data());
  return args;
}

// The stars replace the token byte for byte, so lengths stay: "s3cret" becomes six stars. In
// "--bearer-token=a=b" the value starts after the first equals sign, so "a=b" becomes three stars
// and the option's name stays readable. A token given twice is hidden in both places, although a
// parser has use for only one.
TEST(HideBearerToken, OverwritesExactlyTheTokenBytes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The whole argument list as it must look afterwards, so a byte changed outside the token
    // fails the case too.
    std::vector<std::string> hidden;
  } const cases[] = {
      {"separate value", {"p", "-bearer-token", "s3cret"}, {"p", "-bearer-token", "******"}},
      {"equals form",
       {"p", "--bearer-token=a=b", "-host", "h"},
       {"p", "--bearer-token=***", "-host", "h"}},
      {"empty value after equals", {"p", "-bearer-token="}, {"p", "-bearer-token="}},
      {"given twice",
       {"p", "-bearer-token", "one", "-bearer-token=two"},
       {"p", "-bearer-token", "***", "-bearer-token=***"}},
      // Another option's value that looks like the token option is a value.
      {"value of another option",
       {"p", "-host", "-bearer-token", "x"},
       {"p", "-host", "-bearer-token", "x"}},
      // The switch takes no value, so the next argument is an option again.
      {"after the switch",
       {"p", "-tls-skip-verify", "-bearer-token", "t"},
       {"p", "-tls-skip-verify", "-bearer-token", "*"}},
      {"after another switch",
       {"p", "-version", "-bearer-token", "t"},
       {"p", "-version", "-bearer-token", "*"}},
      // The file's path is no secret.
      {"token file", {"p", "-bearer-token-file", "/run/t"}, {"p", "-bearer-token-file", "/run/t"}},
      // A command line that cannot be read ends the process before any call.
      {"after --", {"p", "--", "-bearer-token", "t"}, {"p", "--", "-bearer-token", "t"}},
      {"after a non-option",
       {"p", "stop", "-bearer-token", "t"},
       {"p", "stop", "-bearer-token", "t"}},
      {"option without value at the end", {"p", "-bearer-token"}, {"p", "-bearer-token"}},
  };
  for (const Case& c : cases) {
    // Compares complete lists; the case's name tells which row failed.
    EXPECT_EQ(AfterHiding(c.args), c.hidden) << c.name;
  }
}

}  // namespace
