#pragma once

#include <cstddef>

#include "json/decode_limits.hpp"
#include "sys/error.hpp"
#include "sys/memory_budget.hpp"

namespace collector {

// What the replies of one scrape may decode to. The largest clusters served
// (100,000 links, 1,000 brokers, 1,000 nodes) need a tenth of each per-reply
// limit; a scrape whose every reply is hostile stays within a few hundred MiB.
inline constexpr std::size_t kMaxReplyElements = 1'000'000;
inline constexpr std::size_t kMaxReplyDecodedBytes = std::size_t{192} << 20;
inline constexpr std::size_t kMaxScrapeElements = 2'000'000;
inline constexpr std::size_t kMaxScrapeDecodedBytes = std::size_t{384} << 20;

// The share of the scrape-wide limits not yet spent, one per scrape cycle,
// and the scrape's room in the process's reply memory, when it has one.
// Nothing is handed back when a reply is done: its samples live on until the
// scrape is answered, so what kept replies took of the process's memory is
// held until the budget ends with its cycle.
struct ScrapeDecodeBudget {
  // Only the scrape's own limits bind.
  ScrapeDecodeBudget() = default;
  // Each reply's decode also takes its room from `processMemory`, which
  // outlives the budget.
  explicit ScrapeDecodeBudget(sys::MemoryBudget& processMemory) noexcept
      : kept(&processMemory), reply(&processMemory) {}

  std::size_t elementsLeft = kMaxScrapeElements;
  std::size_t bytesLeft = kMaxScrapeDecodedBytes;
  // What the replies kept so far took of the process's memory.
  sys::MemoryClaim kept;
  // What the reply being decoded takes; a reply not settled by Spend (its
  // handler failed on the way) gives it back at the next reply or at the
  // end.
  sys::MemoryClaim reply;

  // The limits for the next reply: the per-reply ones, lowered to what is
  // left, taking their room from the process's memory. One reply at a time:
  // this starts the next one.
  json::DecodeLimits NextReplyLimits() noexcept;

  // Spends what a reply bound when its records are kept (`keep`: the decode
  // succeeded); a reply that failed is dropped with all it bound, so it leaves
  // the budget to the others, whatever order they come in. When the decode
  // stopped at a limit, returns the error naming that limit (the reply's own,
  // the scrape's or the process's memory budget).
  sys::MaybeError Spend(const json::DecodeLimits& limits, const json::DecodeUsage& usage,
                        bool keep);
};

}  // namespace collector
