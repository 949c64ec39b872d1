/*
 * Meters decoding across one scrape: each reply gets limits cut to what earlier kept replies left,
 * and settling it either charges its usage or frees its memory claim. The limits handed out must
 * come back with that reply's usage, because they tell which limit stopped it.
 */
#include "collector/decode_budget.hpp"

#include <algorithm>
#include <string>

#include "common/body_decoder.hpp"

namespace collector {

json::DecodeLimits ScrapeDecodeBudget::NextReplyLimits() noexcept {
  reply.Release();
  return json::DecodeLimits{std::min(kMaxReplyElements, elementsLeft),
                            std::min(kMaxReplyDecodedBytes, bytesLeft),
                            reply.Budget() != nullptr ? &reply : nullptr};
}

sys::MaybeError ScrapeDecodeBudget::Spend(const json::DecodeLimits& limits,
                                          const json::DecodeUsage& usage, bool keep) {
  if (keep) {
    // Clamped so that usage above the remainder leaves zero instead of wrapping the unsigned
    // counter.
    elementsLeft -= std::min(elementsLeft, usage.elements);
    bytesLeft -= std::min(bytesLeft, usage.bytes);
    kept.Absorb(reply);
  } else {
    reply.Release();
  }
  switch (usage.hit) {
    case json::LimitHit::kNone:
      return std::nullopt;
    case json::LimitHit::kElements:
      // A limit below the per-reply one was lowered by earlier replies: after 1,300,000 kept
      // elements only 700,000 remain, so the scrape is named. With exactly 1,000,000 left, the
      // reply's own limit is named.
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
    case json::LimitHit::kRoom:
      return sys::Error{
          common::MemoryBudgetText(limits.room != nullptr && limits.room->Budget() != nullptr
                                       ? limits.room->Budget()->Limit()
                                       : 0)};
  }
  return std::nullopt;
}

}  // namespace collector
