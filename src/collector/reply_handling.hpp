#pragma once

#include <algorithm>
#include <source_location>
#include <string_view>
#include <vector>

#include "collector/reply_context.hpp"
#include "common/call_steps.hpp"
#include "json/json.hpp"
#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "成功": the management API's only way of saying an operation worked. Compared
// byte for byte after unescaping; no trimming, no normalisation.
inline constexpr std::string_view kSuccessText = "\xE6\x88\x90\xE5\x8A\x9F";

// The fixed text that begins the log line of a reply that does not decode.
inline constexpr std::string_view kJsonFail = "Parse json failure :";

inline bool IsSuccessText(std::string_view msg) { return msg == kSuccessText; }

// Decodes a reply body into a fresh reply record, within what the scrape's
// budget has left. A failure has the step kJsonFail; a reply beyond the
// decode limits counts as one too large to read, with the reading step's
// common::kBodyFail and
// the limit as its text. Nothing of a failed reply is used.
// `usage` may come in with room already taken for the reply (a list's
// reserved storage), which counts against the limits like any other.
template <class Reply>
sys::MaybeError DecodeReply(std::string_view body, Reply& reply, ScrapeDecodeBudget& budget,
                            const json::DecodeLimits& limits, json::DecodeUsage& usage) {
  auto failure = json::Decode(body, reply, limits, usage);
  sys::MaybeError overLimit = budget.Spend(limits, usage, !failure);
  if (!failure) return std::nullopt;
  if (overLimit) return sys::Error{std::move(overLimit->text), std::string(common::kBodyFail)};
  return sys::Error{std::move(failure->text), std::string(kJsonFail)};
}

template <class Reply>
sys::MaybeError DecodeReply(std::string_view body, Reply& reply, ScrapeDecodeBudget& budget) {
  json::DecodeUsage usage;
  return DecodeReply(body, reply, budget, budget.NextReplyLimits(), usage);
}

// Gives a list the room its operation's last list took, and a sixteenth more
// so that a list grown a little since needs no step of doubling: each step
// keeps the old and the new storage alive while it copies. The room is
// charged to `usage`; none is taken when it would not fit within `limits`, so
// a stale size never fails a reply.
template <class Element>
void ReserveLastSize(std::vector<Element>& list, const ListSizeHint& hint,
                     const json::DecodeLimits& limits, json::DecodeUsage& usage) {
  const std::size_t last = std::min(hint.Get(), limits.maxElements);
  if (last == 0) return;
  const std::size_t wanted = last + last / 16;
  if (wanted > limits.maxBytes / sizeof(Element)) return;
  if (limits.room != nullptr && !limits.room->Grow(wanted * sizeof(Element))) return;
  list.reserve(wanted);
  usage.bytes += list.capacity() * sizeof(Element);
}

// The debug line "<path> success", naming the handler's own place.
void LogReplySuccess(std::string_view path, std::source_location where);

// A reply whose data is one object (or, for the queue count, a list read as a
// whole): samples only when the reply carries the success text. Any other
// message drops the reply silently; it is no error unless the HTTP status is
// outside 2xx as well (JudgeReply).
template <class Reply, class Emit>
sys::MaybeError HandleRecordReply(std::string_view body, ReplyContext& context, Emit&& emit,
                                  std::source_location where = std::source_location::current()) {
  Reply reply;
  if (auto error = DecodeReply(body, reply, context.budget)) return error;
  if (auto refused = JudgeReply(reply.Msg, context)) return refused;
  if (!IsSuccessText(reply.Msg)) return std::nullopt;
  emit(reply, context.sink);
  LogReplySuccess(context.path, where);
  return std::nullopt;
}

// A reply whose data is a list: dropped only when the message is not the success
// text and the list holds something; otherwise every element is emitted in order
// and the success line is written, even with nothing to emit; a message other
// than the success text with an HTTP status outside 2xx fails (JudgeReply). The reply
// ends with the call, so the emit step may move texts out of its elements.
template <class Reply, class EmitEach>
sys::MaybeError HandleListReply(std::string_view body, ReplyContext& context, EmitEach&& emitEach,
                                std::source_location where = std::source_location::current()) {
  Reply reply;
  const json::DecodeLimits limits = context.budget.NextReplyLimits();
  json::DecodeUsage usage;
  if (context.listSize != nullptr) ReserveLastSize(reply.Data, *context.listSize, limits, usage);
  if (auto error = DecodeReply(body, reply, context.budget, limits, usage)) return error;
  if (context.listSize != nullptr) context.listSize->Set(reply.Data.size());
  if (auto refused = JudgeReply(reply.Msg, context)) return refused;
  if (!IsSuccessText(reply.Msg) && !reply.Data.empty()) return std::nullopt;
  for (auto& element : reply.Data) emitEach(element, context.sink);
  LogReplySuccess(context.path, where);
  return std::nullopt;
}

}  // namespace collector
