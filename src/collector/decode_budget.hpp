#pragma once

#include <cstddef>
#include <string>

#include "json/decode_limits.hpp"

namespace collector {

// What the replies of one scrape may decode to. The largest clusters served
// (100,000 links, 1,000 brokers, 1,000 nodes) need a tenth of each per-reply
// limit; a scrape whose every reply is hostile stays within a few hundred MiB.
inline constexpr std::size_t kMaxReplyElements = 1'000'000;
inline constexpr std::size_t kMaxReplyDecodedBytes = std::size_t{192} << 20;
inline constexpr std::size_t kMaxScrapeElements = 2'000'000;
inline constexpr std::size_t kMaxScrapeDecodedBytes = std::size_t{384} << 20;

// The share of the scrape-wide limits not yet spent. Nothing is handed back
// when a reply is done: its samples live on until the scrape is answered.
struct ScrapeDecodeBudget {
  std::size_t elementsLeft = kMaxScrapeElements;
  std::size_t bytesLeft = kMaxScrapeDecodedBytes;
};

// Makes `budget` the one that replies decoded on this thread spend from,
// until the scope ends. The scrape cycle decodes all replies of a scrape on
// one thread of its own, so the budget follows the scrape without passing
// through every operation.
class ScrapeDecodeScope {
 public:
  explicit ScrapeDecodeScope(ScrapeDecodeBudget& budget) noexcept;
  ~ScrapeDecodeScope();
  ScrapeDecodeScope(const ScrapeDecodeScope&) = delete;
  ScrapeDecodeScope& operator=(const ScrapeDecodeScope&) = delete;

 private:
  ScrapeDecodeBudget* outer_;
};

// The limits for the next reply decoded on this thread: the per-reply ones,
// lowered to what the scrape has left. Without a scope, only the per-reply ones.
json::DecodeLimits NextReplyLimits() noexcept;

// Spends what a reply bound from the scrape's budget when its records are kept
// (`kept`: the decode succeeded); a reply that failed is dropped with all it
// bound, so it leaves the budget to the others, whatever order they come in.
// When the decode failed at a limit, returns the text naming that limit (the
// reply's own or the scrape's), else an empty text.
std::string SpendReplyUsage(const json::DecodeLimits& limits, const json::DecodeUsage& usage,
                            bool kept);

}  // namespace collector
