// Whole scrape cycles against the simulator: each operation's outcome and
// duration, and the build's sample, sent only when the options ask for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../sim/sim_process.hpp"
#include "capture.hpp"
#include "collector/exporter.hpp"
#include "collector/scrape_table.hpp"
#include "common/call_engine.hpp"
#include "common/client.hpp"

namespace collector::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view kSuccess = "quarvel_exporter_scrape_operation_success";
constexpr std::string_view kDuration = "quarvel_exporter_scrape_operation_duration_seconds";
constexpr std::string_view kBuildInfo = "quarvel_exporter_build_info";

const ExporterOptions kWithOperations{true, "9.8.7", "abc123", {}};

std::vector<std::string> TableKeys() {
  std::vector<std::string> keys;
  for (const auto& [key, fn] : Table()) keys.emplace_back(key);
  return keys;
}

// The value of each sample of the family `name`, by its first label.
std::map<std::string, double> ByFirstLabel(const CapturingSink& sink, std::string_view name) {
  std::map<std::string, double> out;
  for (const auto& s : sink.samples) {
    if (s.desc->fqName == name) out[s.labelValues.at(0)] = s.value;
  }
  return out;
}

class ScrapeCycleTest : public ReplyTest {
 protected:
  // One gather of an exporter for `config`, with `options`. The
  // simulator's certificate is made per run; trust is not under test.
  CapturingSink Gather(const config::Config& config, const ExporterOptions& options) {
    const common::Client client(engine_, {config.Host, config.Port, {}, true, {}});
    const auto exporter = New(config, client, decoders_, options);
    CapturingSink out;
    exporter->Collect(out, metrics::GatherContext{});
    return out;
  }

  common::CallEngine engine_;
  sys::ThreadPool decoders_{{.threads = 2, .stackBytes = kDecodeStackBytes}};

  static config::Config ConfigFor(const simtest::SimProcess& sim) {
    return config::Config{"127.0.0.1", std::to_string(sim.port())};
  }
};

struct OutcomeCase {
  std::string name;
  // --fault rules; "@garbage@" stands for a file that is no JSON.
  std::vector<std::string> faults;
  std::set<std::string> failing;  // the operations expected at 0
  std::string slow;               // an operation delayed by kDelaySeconds, if any
};

void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

constexpr double kDelaySeconds = 0.3;

class OperationOutcomeTest : public ScrapeCycleTest,
                             public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OperationOutcomeTest, EveryOperationReportsHowItEnded) {
  const OutcomeCase& c = GetParam();
  const std::filesystem::path garbage =
      std::filesystem::temp_directory_path() / ("qe-garbage-" + std::to_string(getpid()));
  std::ofstream(garbage) << "<html>busy</html>";
  std::vector<std::string> args{"--static"};
  for (std::string rule : c.faults) {
    if (const auto at = rule.find("@garbage@"); at != std::string::npos) {
      rule.replace(at, 9, garbage.string());
    }
    args.insert(args.end(), {"--fault", rule});
  }
  const auto sim = simtest::SimProcess::Start(args);
  std::filesystem::remove(garbage);
  ASSERT_NE(sim, nullptr);

  const CapturingSink out = Gather(ConfigFor(*sim), kWithOperations);

  std::map<std::string, double> expected;
  for (const std::string& key : TableKeys()) expected[key] = c.failing.contains(key) ? 0 : 1;
  EXPECT_THAT(ByFirstLabel(out, kSuccess), ElementsAreArray(expected));

  const auto durations = ByFirstLabel(out, kDuration);
  ASSERT_EQ(durations.size(), Table().size());
  for (const auto& [operation, seconds] : durations) {
    // Time passes between the start and any outcome: zero means never measured.
    EXPECT_TRUE(std::isfinite(seconds) && seconds > 0) << operation << " " << seconds;
  }
  if (!c.slow.empty()) {
    // Measured until the reply was handled, so never less than the pause.
    EXPECT_GE(durations.at(c.slow), kDelaySeconds);
  }
  EXPECT_THAT(out.Lines(), ::testing::Contains("quarvel_exporter_up 1"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, OperationOutcomeTest,
    ::testing::Values(
        OutcomeCase{"every operation succeeds", {}, {}, ""},
        OutcomeCase{"a call that breaks off", {"/cluster/lookup=close"}, {"ClusterLookupData"}, ""},
        OutcomeCase{"a reply without the success text",
                    {"/broker/count=msg:busy"},
                    {"BrokerCountData"},
                    ""},
        OutcomeCase{"a reply that does not decode",
                    {"/queue/count=body:@garbage@"},
                    {"QueueCountData"},
                    ""},
        // Only the status and msg together turn a reply down.
        OutcomeCase{"an error status with the success text", {"/link/count=status:500"}, {}, ""},
        OutcomeCase{"several at once",
                    {"/cluster/count=msg:busy", "/license/getInfo=close"},
                    {"ClusterCountData", "LicenseGetInfoData"},
                    ""},
        OutcomeCase{"a slow reply", {"/setting/read=delay:300"}, {}, "SettingReadData"}),
    CaseName<OutcomeCase>);

TEST_F(ScrapeCycleTest, NothingAnswersEveryOperationFails) {
  // A socket bound but not listening: every connection to it is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const config::Config config{"127.0.0.1", std::to_string(ntohs(address.sin_port))};

  const CapturingSink out = Gather(config, kWithOperations);
  close(fd);

  std::map<std::string, double> expected;
  for (const std::string& key : TableKeys()) expected[key] = 0;
  EXPECT_THAT(ByFirstLabel(out, kSuccess), ElementsAreArray(expected));
  EXPECT_EQ(ByFirstLabel(out, kDuration).size(), Table().size());
  EXPECT_THAT(out.Lines(), ::testing::Contains("quarvel_exporter_up 0"));
}

TEST_F(ScrapeCycleTest, TheFamiliesComeOnlyWithTheOption) {
  const auto sim = simtest::SimProcess::Start({"--static"});
  ASSERT_NE(sim, nullptr);

  const CapturingSink plain = Gather(ConfigFor(*sim), ExporterOptions{});
  const CapturingSink with = Gather(ConfigFor(*sim), kWithOperations);

  // With the option, exactly the three families are added to the same output.
  std::vector<std::string> withoutAdded;
  std::vector<std::string> added;
  const auto lines = with.Lines();
  for (std::size_t i = 0; i < with.samples.size(); ++i) {
    const std::string& name = with.samples[i].desc->fqName;
    (name == kSuccess || name == kDuration || name == kBuildInfo ? added : withoutAdded)
        .push_back(lines[i]);
  }
  EXPECT_THAT(withoutAdded, UnorderedElementsAreArray(plain.Lines()));
  EXPECT_EQ(added.size(), 2 * Table().size() + 1);
  EXPECT_THAT(added,
              ::testing::Contains("quarvel_exporter_build_info{version=9.8.7,revision=abc123} 1"));
  for (const auto& s : plain.samples) {
    EXPECT_NE(s.desc->fqName, kSuccess);
    EXPECT_NE(s.desc->fqName, kDuration);
    EXPECT_NE(s.desc->fqName, kBuildInfo);
  }
}

}  // namespace
}  // namespace collector::testing
