/*
 * Checks that a call's time limit is the announced scrape timeout less half a second, kept between
 * 100 ms and 10 s.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

#include "collector/exporter.hpp"

namespace {

using std::chrono::milliseconds;

struct TimeoutCase {
  std::optional<double> announced;
  milliseconds want;
};

TEST(CallTimeout, FollowsTheAnnouncedScrapeTimeoutWithinBounds) {
  // 2.0 s less 0.5 s gives 1500 ms; 0.25 s would fall below zero and is raised to 100 ms; an
  // infinite timeout ends at the upper bound.
  const TimeoutCase cases[] = {
      {std::nullopt, milliseconds(10000)},  // registration and plain requests
      {2.0, milliseconds(1500)},
      {10.5, milliseconds(10000)},
      {120.0, milliseconds(10000)},  // never above the call limit
      {0.55, milliseconds(100)},     // never below 0.1 s
      {0.25, milliseconds(100)},
      {std::numeric_limits<double>::infinity(), milliseconds(10000)},
  };
  for (const auto& c : cases) {
    metrics::GatherContext context;
    context.scrapeTimeoutSeconds = c.announced;
    EXPECT_EQ(collector::CallTimeout(context), c.want) << c.announced.value_or(-1);
  }
}

}  // namespace
