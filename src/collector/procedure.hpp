#pragma once

#include <algorithm>
#include <source_location>
#include <string_view>

#include "collector/decode_budget.hpp"
#include "collector/reply_sink.hpp"
#include "json/json.hpp"
#include "logger/logger.hpp"
#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "成功": the management API's only way of saying an operation worked. Compared
// byte for byte after unescaping; no trimming, no normalisation.
inline constexpr std::string_view kSuccessText = "\xE6\x88\x90\xE5\x8A\x9F";

inline bool IsSuccessText(std::string_view msg) { return msg == kSuccessText; }

// Decodes a reply body into a fresh reply record. A failure is logged as
// "Parse json failure :" + its text and returned; nothing of the reply is used
// then. A reply beyond the decode limits counts as one too large to read:
// "Parse body failure :" + the limit.
template <class Reply>
sys::MaybeError DecodeReply(std::string_view body, Reply& reply, std::source_location where) {
  const json::DecodeLimits limits = NextReplyLimits();
  json::DecodeUsage usage;
  auto failure = json::Decode(body, reply, limits, usage);
  std::string overLimit = SpendReplyUsage(limits, usage, !failure);
  if (failure) {
    const bool tooLarge = !overLimit.empty();
    sys::Error error{tooLarge ? std::move(overLimit) : std::move(failure->text)};
    logger::Std().LogPrint(logger::At(logger::Level::Error, where),
                           tooLarge ? "Parse body failure :" : "Parse json failure :", error);
    return error;
  }
  return std::nullopt;
}

void LogReplySuccess(std::string_view path, std::source_location where);

// A reply whose data is one object (or, for the queue count, a list read as a
// whole): samples only when the reply carries the success text. Any other
// message drops the reply silently; it is no error unless the HTTP status is
// outside 2xx as well (JudgeReply).
template <class Reply, class Emit>
sys::MaybeError HandleRecordReply(std::string_view path, std::string_view body,
                                  metrics::MetricSink& sink, Emit&& emit,
                                  std::source_location where = std::source_location::current()) {
  Reply reply;
  if (auto error = DecodeReply(body, reply, where)) return error;
  if (auto refused = JudgeReply(path, reply.Msg, sink)) return refused;
  if (!IsSuccessText(reply.Msg)) return std::nullopt;
  emit(reply, sink);
  LogReplySuccess(path, where);
  return std::nullopt;
}

// A reply whose data is a list: dropped only when the message is not the success
// text and the list holds something; otherwise every element is emitted in order
// and the success line is written, even with nothing to emit; a message other
// than the success text with an HTTP status outside 2xx fails (JudgeReply). The reply
// ends with the call, so the emit step may move texts out of its elements.
template <class Reply, class EmitEach>
sys::MaybeError HandleListReply(std::string_view path, std::string_view body,
                                metrics::MetricSink& sink, EmitEach&& emitEach,
                                std::source_location where = std::source_location::current()) {
  Reply reply;
  if (auto error = DecodeReply(body, reply, where)) return error;
  if (auto refused = JudgeReply(path, reply.Msg, sink)) return refused;
  if (!IsSuccessText(reply.Msg) && !reply.Data.empty()) return std::nullopt;
  for (auto& element : reply.Data) emitEach(element, sink);
  LogReplySuccess(path, where);
  return std::nullopt;
}

}  // namespace collector
