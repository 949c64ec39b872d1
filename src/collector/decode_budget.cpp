#include "collector/decode_budget.hpp"

#include <algorithm>

namespace collector {
namespace {

thread_local ScrapeDecodeBudget* current = nullptr;

}  // namespace

ScrapeDecodeScope::ScrapeDecodeScope(ScrapeDecodeBudget& budget) noexcept : outer_(current) {
  current = &budget;
}

ScrapeDecodeScope::~ScrapeDecodeScope() { current = outer_; }

json::DecodeLimits NextReplyLimits() noexcept {
  json::DecodeLimits limits{kMaxReplyElements, kMaxReplyDecodedBytes};
  if (current != nullptr) {
    limits.maxElements = std::min(limits.maxElements, current->elementsLeft);
    limits.maxBytes = std::min(limits.maxBytes, current->bytesLeft);
  }
  return limits;
}

std::string SpendReplyUsage(const json::DecodeLimits& limits, const json::DecodeUsage& usage,
                            bool kept) {
  if (current != nullptr && kept) {
    current->elementsLeft -= std::min(current->elementsLeft, usage.elements);
    current->bytesLeft -= std::min(current->bytesLeft, usage.bytes);
  }
  switch (usage.hit) {
    case json::LimitHit::kNone:
      return {};
    case json::LimitHit::kElements:
      if (limits.maxElements < kMaxReplyElements) {
        return "the replies of one scrape hold more than " + std::to_string(kMaxScrapeElements) +
               " list elements in all";
      }
      return "reply holds more than " + std::to_string(kMaxReplyElements) + " list elements";
    case json::LimitHit::kBytes:
      if (limits.maxBytes < kMaxReplyDecodedBytes) {
        return "the replies of one scrape decode to more than " +
               std::to_string(kMaxScrapeDecodedBytes) + " bytes in all";
      }
      return "reply decodes to more than " + std::to_string(kMaxReplyDecodedBytes) + " bytes";
  }
  return {};
}

}  // namespace collector
