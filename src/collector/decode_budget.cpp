/*
 * Keeps the decoding of one scrape within its element and byte limits. Before a reply,
 * NextReplyLimits gives what it may use; afterwards Spend deducts what it used and turns a limit
 * hit into an error.
 */
#include "collector/decode_budget.hpp"

#include <algorithm>
#include <string>

namespace collector {

json::DecodeLimits ScrapeDecodeBudget::NextReplyLimits() const noexcept {
  return json::DecodeLimits{std::min(kMaxReplyElements, elementsLeft),
                            std::min(kMaxReplyDecodedBytes, bytesLeft)};
}

sys::MaybeError ScrapeDecodeBudget::Spend(const json::DecodeLimits& limits,
                                          const json::DecodeUsage& usage, bool kept) {
  if (kept) {
    // Capping at what is left keeps the unsigned counter from wrapping below zero.
    elementsLeft -= std::min(elementsLeft, usage.elements);
    bytesLeft -= std::min(bytesLeft, usage.bytes);
  }
  switch (usage.hit) {
    case json::LimitHit::kNone:
      return std::nullopt;
    case json::LimitHit::kElements:
      // A limit below the per-reply maximum means the scrape's remainder was the tighter one: with
      // 1,500,000 elements spent, the limit is 500,000 and the scrape total is named.
      if (limits.maxElements < kMaxReplyElements) {
        return sys::Error{"the replies of one scrape hold more than " +
                          std::to_string(kMaxScrapeElements) + " list elements in all"};
      }
      return sys::Error{"reply holds more than " + std::to_string(kMaxReplyElements) +
                        " list elements"};
    case json::LimitHit::kBytes:
      if (limits.maxBytes < kMaxReplyDecodedBytes) {
        return sys::Error{"the replies of one scrape decode to more than " +
                          std::to_string(kMaxScrapeDecodedBytes) + " bytes in all"};
      }
      return sys::Error{"reply decodes to more than " + std::to_string(kMaxReplyDecodedBytes) +
                        " bytes"};
  }
  return std::nullopt;
}

}  // namespace collector
