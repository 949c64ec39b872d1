// Replies that decode to more than a reply or a scrape may hold fail at the
// reading step, naming the limit, and send nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "capture.hpp"
#include "collector/decode_budget.hpp"
#include "collector/link.hpp"
#include "collector/list_size_hint.hpp"
#include "collector/reply_context.hpp"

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
  EXPECT_EQ(error->step, sys::Step::kBody);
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

// A list takes the room of its operation's last list at once; that room is
// charged like any list storage, and room that would not fit is not taken, so
// a stale size never fails a reply.
TEST_F(ReplyTest, RoomFromTheLastListSizeIsChargedAndNeverFailsAReply) {
  struct Case {
    const char* name;
    std::size_t lastSize;
    bool roomTaken;
  } const cases[] = {
      {"room that fits", 1000, true},
      {"room beyond the reply's limit", kMaxReplyElements, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScrapeDecodeBudget scrapeBudget;
    ListSizeHint hint;
    hint.Set(c.lastSize);
    for (const auto& [key, fn] : Table()) {
      if (key != "LinkLookupData") continue;
      ReplyContext context(fn.path, sink, scrapeBudget, 200, &hint);
      EXPECT_FALSE(Failure(fn.handleReply(Ok(EmptyObjects(3)), context)));
    }
    EXPECT_EQ(hint.Get(), 3u);
    const std::size_t spent = kMaxScrapeDecodedBytes - scrapeBudget.bytesLeft;
    if (c.roomTaken) {
      EXPECT_GE(spent, c.lastSize * sizeof(DataLinkLookup));
    } else {
      EXPECT_LT(spent, 16 * sizeof(DataLinkLookup));
    }
  }
}

// Every scrape's replies draw on the process's reply memory: what kept
// replies took stays taken until their scrape ends, a reply that finds no
// room fails naming the budget and gives back what it took, and small
// replies find room beside large ones.
TEST_F(ReplyTest, ScrapesShareTheProcessMemory) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  sys::MemoryBudget memory(kLimit);
  // The largest list whose storage (a power of two of records) large
  // holders may take once but not twice: they may fill 14 MiB.
  std::size_t records = 1;
  while (2 * records * sizeof(DataLinkLookup) <= kLimit - kLimit / 8) records *= 2;
  const std::string list = Ok(EmptyObjects(records));
  auto handle = [&](ScrapeDecodeBudget& scrape, std::string_view key, std::string_view body) {
    for (const auto& [name, fn] : Table()) {
      if (name != key) continue;
      ReplyContext context(fn.path, sink, scrape);
      return fn.handleReply(body, context);
    }
    return ReplyOutcome(sys::Error{"no such operation"});
  };

  auto first = std::make_unique<ScrapeDecodeBudget>(memory);
  ASSERT_TRUE(Used(handle(*first, "LinkLookupData", list)));
  const std::size_t kept = memory.InUse();
  EXPECT_GE(kept, records * sizeof(DataLinkLookup));

  ScrapeDecodeBudget second(memory);
  const ReplyOutcome outcome = handle(second, "LinkLookupData", list);
  const sys::Error* error = Failure(outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->step, sys::Step::kBody);
  EXPECT_EQ(error->text,
            "reply bytes held and decoded over the process's memory budget of 16777216 bytes");
  EXPECT_EQ(memory.InUse(), kept);
  EXPECT_TRUE(Used(handle(second, "ClusterRelated", Ok(R"({"state":1})"))));

  first.reset();
  EXPECT_TRUE(Used(handle(second, "LinkLookupData", list)));
}

// Room a list takes from its operation's last size comes out of the
// process's memory before the list has it, and none is taken where there is
// none to have.
TEST_F(ReplyTest, RoomFromTheLastListSizeIsTakenFromTheProcessMemory) {
  sys::MemoryBudget memory(std::size_t{64} << 20);
  ListSizeHint hint;
  hint.Set(10000);
  for (const auto& [key, fn] : Table()) {
    if (key != "LinkLookupData") continue;
    ScrapeDecodeBudget scrape(memory);
    ReplyContext context(fn.path, sink, scrape, 200, &hint);
    EXPECT_TRUE(Used(fn.handleReply(Ok(EmptyObjects(3)), context)));
    EXPECT_GE(memory.InUse(), 10000 * sizeof(DataLinkLookup));
    EXPECT_EQ(scrape.kept.Bytes(), kMaxScrapeDecodedBytes - scrape.bytesLeft);
  }
  EXPECT_EQ(memory.InUse(), 0u);
}

}  // namespace
}  // namespace collector::testing
