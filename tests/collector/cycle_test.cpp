// The scrape cycle's own failures against the simulator: decoding threads
// that take no work, and handlers that throw. Either way the scrape is
// answered and only what failed is missing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../sim/sim_process.hpp"
#include "capture.hpp"
#include "collector/exporter.hpp"
#include "collector/scrape_table.hpp"
#include "common/call_engine.hpp"
#include "common/client.hpp"

namespace collector::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr std::string_view kSuccess = "quarvel_exporter_scrape_operation_success";

// Each operation's success sample, by its key.
std::map<std::string, double> Successes(const CapturingSink& sink) {
  std::map<std::string, double> out;
  for (const auto& s : sink.samples) {
    if (s.desc->fqName == kSuccess) out[s.labelValues.at(0)] = s.value;
  }
  return out;
}

// Runs `fail` at the first sample of the family whose name ends with
// `family` and keeps the others, as a handler that throws on its way.
class ThrowingSink final : public metrics::MetricSink {
 public:
  ThrowingSink(std::string_view family, std::function<void()> fail)
      : family_(family), fail_(std::move(fail)) {}
  void Send(metrics::Sample&& s) override {
    if (s.desc->fqName.ends_with(family_)) fail_();
    kept.Send(std::move(s));
  }
  CapturingSink kept;

 private:
  std::string_view family_;
  std::function<void()> fail_;
};

class CycleFailureTest : public ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    sim_ = simtest::SimProcess::Start({"--static"});
    ASSERT_NE(sim_, nullptr);
  }

  void Collect(metrics::MetricSink& sink, sys::ThreadPool& decoders) {
    const common::Client client(engine_, {"127.0.0.1", std::to_string(sim_->port()), {}, true, {}});
    const config::Config config{"127.0.0.1", std::to_string(sim_->port())};
    New(config, client, decoders, {true, "1", "r", {}})->Collect(sink, metrics::GatherContext{});
  }

  bool Logged(const std::string& text) const {
    for (const std::string& line : LogLines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  common::CallEngine engine_;
  sys::ThreadPool decoders_{{.threads = 2, .stackBytes = kDecodeStackBytes}};
  std::unique_ptr<simtest::SimProcess> sim_;
};

TEST_F(CycleFailureTest, DecodersThatTakeNoWorkFailTheScrapeWhichIsStillAnswered) {
  sys::ThreadPool stopped({.threads = 1});
  stopped.Stop();
  CapturingSink out;
  Collect(out, stopped);

  const auto successes = Successes(out);
  ASSERT_EQ(successes.size(), Table().size());
  for (const auto& [key, fn] : Table()) {
    EXPECT_EQ(successes.at(std::string(key)), 0) << key;
    EXPECT_TRUE(
        Logged("Error scraping for " + std::string(key) + " : no decoding thread took the reply"))
        << key;
  }
  EXPECT_THAT(out.Lines(), Contains("quarvel_exporter_up 0"));
  // The operation that reports on every run still does.
  EXPECT_THAT(out.Lines(), Contains(HasSubstr("alive_up 0")));
}

TEST_F(CycleFailureTest, AThrowingHandlerFailsOnlyItsOperation) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string text;  // what both lines of the failed operation say
  };
  const Case cases[] = {
      {"an exception", [] { throw std::runtime_error("the sink is full"); }, "the sink is full"},
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory handling the reply"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrowingSink sink("cluster_state", c.fail);
    Collect(sink, decoders_);

    const auto successes = Successes(sink.kept);
    ASSERT_EQ(successes.size(), Table().size());
    for (const auto& [key, fn] : Table()) {
      EXPECT_EQ(successes.at(std::string(key)), key == "ClusterRelated" ? 0 : 1) << key;
    }
    EXPECT_THAT(sink.kept.Lines(), Contains("quarvel_exporter_up 1"));
    EXPECT_TRUE(Logged("Parse body failure :" + c.text));
    EXPECT_TRUE(Logged("Error scraping for ClusterRelated : " + c.text));
  }
}

}  // namespace
}  // namespace collector::testing
