/*
 * Decodes short JSON texts into a ClusterLookup under limits on list elements and decoded bytes,
 * then checks which limit stopped the decode, the error text and the usage counted. A table of
 * cases covers the limits that belong to a single decode. A separate test covers room shared
 * through a MemoryBudget, where the claim handed to the decoder must agree with the usage it
 * reports.
 */
#include <gtest/gtest.h>

#include <string>

#include "collector/cluster.hpp"
#include "json/json.hpp"

namespace {

using collector::ClusterLookup;
using collector::DataLookup;

// Builds a JSON array by repeating one element: List(3) gives [{},{},{}] and List(0) gives []. The
// comma goes before every element but the first.
std::string List(int elements, const std::string& element = "{}") {
  std::string out = "[";
  for (int i = 0; i < elements; ++i) out += (i ? "," : "") + element;
  return out + "]";
}

struct LimitCase {
  const char* name;
  std::string body;
  // Written in the cases as {elements, bytes}; the room keeps its default.
  json::DecodeLimits limits;
  json::LimitHit wantHit;
  std::string wantError;  // "" for success
};

// The parameter's own name becomes the test's suffix, so it must be unique and hold only
// characters that GoogleTest accepts in names.
class DecodeWithinLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(DecodeWithinLimits, FailsOnlyBeyondALimit) {
  const LimitCase& c = GetParam();
  ClusterLookup out;
  json::DecodeUsage usage;
  const auto error = json::Decode(c.body, out, c.limits, usage);
  EXPECT_EQ(error ? error->text : "", c.wantError);
  EXPECT_EQ(usage.hit, c.wantHit);
  // The counts are held to the limits only on success; a failed decode is judged by its hit and
  // its text.
  if (!error) {
    EXPECT_LE(usage.elements, c.limits.maxElements);
    EXPECT_LE(usage.bytes, c.limits.maxBytes);
  }
}

// The default byte limit, for cases where the element count should decide.
constexpr std::size_t kUnlimited = json::DecodeLimits{}.maxBytes;
// Taken from the type itself, so the byte limits below follow when a field is added to the record.
constexpr std::size_t kRecord = sizeof(DataLookup);

// Limits are inclusive: with 4 allowed, four elements pass and the fifth fails. Byte cases sit one
// short of what they need. In TextBytes the record takes kRecord and the name 200 more, against a
// limit of kRecord + 199; in EnvelopeTextCounts 64 characters meet a limit of 63.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeWithinLimits,
    testing::Values(LimitCase{"AtTheElementLimit",
                              R"({"data":)" + List(4) + "}",
                              {4, kUnlimited},
                              json::LimitHit::kNone,
                              ""},
                    LimitCase{"OneElementBeyond",
                              R"({"data":)" + List(5) + "}",
                              {4, kUnlimited},
                              json::LimitHit::kElements,
                              "more than 4 list elements"},
                    // Lists that no field reads are skipped, not bound: they cost nothing.
                    LimitCase{"SkippedListsAreFree",
                              R"({"other":)" + List(50) + R"(,"data":[{}]})",
                              {1, kRecord},
                              json::LimitHit::kNone,
                              ""},
                    // The list's storage counts as it grows, before any field is read.
                    LimitCase{"RecordStorage",
                              R"({"data":[{}]})",
                              {10, kRecord - 1},
                              json::LimitHit::kBytes,
                              "more than " + std::to_string(kRecord - 1) + " bytes once decoded"},
                    LimitCase{"TextBytes",
                              R"({"data":[{"brokerName":")" + std::string(200, 'b') + R"("}]})",
                              {10, kRecord + 199},
                              json::LimitHit::kBytes,
                              "more than " + std::to_string(kRecord + 199) + " bytes once decoded"},
                    LimitCase{"EnvelopeTextCounts",
                              R"({"msg":")" + std::string(64, 'm') + R"("})",
                              {10, 63},
                              json::LimitHit::kBytes,
                              "more than 63 bytes once decoded"},
                    // Reading stops mattering at the limit: what follows, even broken
                    // syntax, does not change the failure.
                    LimitCase{"LimitBeforeBrokenSyntax",
                              R"({"data":)" + List(3) + ",",
                              {2, kUnlimited},
                              json::LimitHit::kElements,
                              "more than 2 list elements"},
                    LimitCase{"LimitBeforeWrongKind",
                              R"({"data":)" + List(3, R"({"port":"x"})") + "}",
                              {0, kUnlimited},
                              json::LimitHit::kElements,
                              "more than 0 list elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// With room shared beyond the decode, every byte counted is taken from it,
// list storage before it exists; where it has none left the decode fails.
TEST(DecodeWithRoom, CountedBytesAreTakenFromTheRoomFirst) {
  // In the second case, storage for one record and then for two adds up to the whole 3 * kRecord,
  // so the four asked for next cannot fit.
  struct Case {
    const char* name;
    std::size_t roomLimit;
    int elements;
    json::LimitHit wantHit;
  } const cases[] = {
      {"room enough", std::size_t{1} << 20, 100, json::LimitHit::kNone},
      // Storage of one, two, then four records: the third growth finds none.
      {"room for two records", 3 * kRecord, 3, json::LimitHit::kRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh budget, declared before the claim that points to it so that it
    // outlives the claim.
    sys::MemoryBudget budget(c.roomLimit);
    sys::MemoryClaim room(&budget);
    // Element and byte limits stay at their defaults, leaving the room as the tight one.
    json::DecodeLimits limits;
    limits.room = &room;
    ClusterLookup out;
    json::DecodeUsage usage;
    const auto error = json::Decode(R"({"data":)" + List(c.elements) + "}", out, limits, usage);
    EXPECT_EQ(usage.hit, c.wantHit);
    EXPECT_EQ(error.has_value(), c.wantHit != json::LimitHit::kNone);
    // Holds after a failed decode too: a growth that was refused must not show in one count and
    // not in the other.
    EXPECT_EQ(room.Bytes(), usage.bytes);
    EXPECT_LE(budget.InUse(), c.roomLimit);
  }
}

}  // namespace
