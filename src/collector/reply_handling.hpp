#pragma once

#include <source_location>
#include <string_view>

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
template <class Reply>
sys::MaybeError DecodeReply(std::string_view body, Reply& reply, ScrapeDecodeBudget& budget) {
  const json::DecodeLimits limits = budget.NextReplyLimits();
  json::DecodeUsage usage;
  auto failure = json::Decode(body, reply, limits, usage);
  sys::MaybeError overLimit = budget.Spend(limits, usage, !failure);
  if (!failure) return std::nullopt;
  if (overLimit) return sys::Error{std::move(overLimit->text), std::string(common::kBodyFail)};
  return sys::Error{std::move(failure->text), std::string(kJsonFail)};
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
  if (auto error = DecodeReply(body, reply, context.budget)) return error;
  if (auto refused = JudgeReply(reply.Msg, context)) return refused;
  if (!IsSuccessText(reply.Msg) && !reply.Data.empty()) return std::nullopt;
  for (auto& element : reply.Data) emitEach(element, context.sink);
  LogReplySuccess(context.path, where);
  return std::nullopt;
}

}  // namespace collector
