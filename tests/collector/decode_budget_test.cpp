// Replies that decode to more than a reply or a scrape may hold fail at the
// reading step, naming the limit, and send nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "capture.hpp"
#include "collector/decode_budget.hpp"

namespace collector::testing {
namespace {

using ::testing::IsEmpty;

std::string EmptyObjects(std::size_t count) {
  std::string list = "[";
  for (std::size_t i = 0; i < count; ++i) list += i ? ",{}" : "{}";
  return list + "]";
}

struct HostileCase {
  std::string name;
  std::string key;
  std::size_t elements;
  std::string failure;
};

class HostileListTest : public ReplyTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileListTest, FailsAtReadingNamingTheLimit) {
  const HostileCase& c = GetParam();
  const auto error = Handle(c.key, Ok(EmptyObjects(c.elements)));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, c.failure);
  EXPECT_EQ(error->step, "Parse body failure :");
  EXPECT_THAT(sink.samples, IsEmpty());
  EXPECT_THAT(LogLines(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Limits, HostileListTest,
                         ::testing::Values(
                             // Small records: the element count is reached first.
                             HostileCase{"elements", "BrokerMonitorData", kMaxReplyElements + 1,
                                         "reply holds more than 1000000 list elements"},
                             // Large records: their storage is refused before it exists.
                             HostileCase{"bytes", "LinkLookupData", kMaxReplyElements,
                                         "reply decodes to more than 201326592 bytes"}),
                         CaseName<HostileCase>);

TEST_F(ReplyTest, ScrapeBudgetIsSharedByItsReplies) {
  budget.elementsLeft = 5;
  EXPECT_EQ(Handle("BrokerMonitorData", Ok(EmptyObjects(3))), std::nullopt);
  EXPECT_EQ(budget.elementsLeft, 2u);
  EXPECT_LT(budget.bytesLeft, kMaxScrapeDecodedBytes);

  const auto error = Handle("LinkLookupData", Ok(EmptyObjects(3)));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "the replies of one scrape hold more than 2000000 list elements in all");
  // The failed reply is dropped with what it bound: a reply decoded after it
  // still gets what the budget had left.
  EXPECT_EQ(budget.elementsLeft, 2u);
  EXPECT_EQ(Handle("BrokerMonitorData", Ok(EmptyObjects(2))), std::nullopt);
  EXPECT_EQ(budget.elementsLeft, 0u);
}

}  // namespace
}  // namespace collector::testing
