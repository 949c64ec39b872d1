#pragma once

#include <cstddef>

#include "json/decode_limits.hpp"
#include "sys/error.hpp"

namespace collector {

// What the replies of one scrape may decode to. The largest clusters served
// (100,000 links, 1,000 brokers, 1,000 nodes) need a tenth of each per-reply
// limit; a scrape whose every reply is hostile stays within a few hundred MiB.
inline constexpr std::size_t kMaxReplyElements = 1'000'000;
inline constexpr std::size_t kMaxReplyDecodedBytes = std::size_t{192} << 20;
inline constexpr std::size_t kMaxScrapeElements = 2'000'000;
inline constexpr std::size_t kMaxScrapeDecodedBytes = std::size_t{384} << 20;

// The share of the scrape-wide limits not yet spent, one per scrape cycle.
// Nothing is handed back when a reply is done: its samples live on until the
// scrape is answered.
struct ScrapeDecodeBudget {
  std::size_t elementsLeft = kMaxScrapeElements;
  std::size_t bytesLeft = kMaxScrapeDecodedBytes;

  // The limits for the next reply: the per-reply ones, lowered to what is left.
  json::DecodeLimits NextReplyLimits() const noexcept;

  // Spends what a reply bound when its records are kept (`kept`: the decode
  // succeeded); a reply that failed is dropped with all it bound, so it leaves
  // the budget to the others, whatever order they come in. When the decode
  // stopped at a limit, returns the error naming that limit (the reply's own
  // or the scrape's).
  sys::MaybeError Spend(const json::DecodeLimits& limits, const json::DecodeUsage& usage,
                        bool kept);
};

}  // namespace collector
