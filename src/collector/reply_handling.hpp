#pragma once

#include <algorithm>
#include <source_location>
#include <string_view>
#include <vector>

#include "collector/reply_context.hpp"
#include "json/json.hpp"
#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// Decodes a reply body into a fresh reply record, within what the scrape's
// budget has left. A failure has the step sys::Step::kDecode; a reply beyond
// the decode limits counts as one too large to read, with the reading step
// sys::Step::kBody and the limit as its text. Nothing of a failed reply is
// used.
// `usage` may come in with room already taken for the reply (a list's
// reserved storage), which counts against the limits like any other.
template <class Reply>
sys::MaybeError DecodeReply(std::string_view body, Reply& reply, ScrapeDecodeBudget& budget,
                            const json::DecodeLimits& limits, json::DecodeUsage& usage) {
  auto failure = json::Decode(body, reply, limits, usage);
  sys::MaybeError overLimit = budget.Spend(limits, usage, !failure);
  if (!failure) return std::nullopt;
  if (overLimit) return sys::Error{std::move(overLimit->text), sys::Step::kBody};
  return sys::Error{std::move(failure->text), sys::Step::kDecode};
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
// whole): samples only when the reply is used (JudgeReply). Any other
// message drops the reply silently; it is no error unless the HTTP status is
// outside 2xx as well.
template <class Reply, class Emit>
ReplyOutcome HandleRecordReply(std::string_view body, ReplyContext& context, Emit&& emit,
                               std::source_location where = std::source_location::current()) {
  Reply reply;
  if (auto error = DecodeReply(body, reply, context.budget)) return std::move(*error);
  ReplyOutcome outcome = JudgeReply(reply.Msg, context);
  if (!Used(outcome)) return outcome;
  emit(reply, context.sink);
  LogReplySuccess(context.path, where);
  return outcome;
}

// A reply whose data is a list: dropped only when it is passed over
// (JudgeReply) and the list holds something; otherwise every element is
// emitted in order and the success line is written, even with nothing to
// emit (an empty list passed over stays passed over). The reply ends with
// the call, so the emit step may move texts out of its elements.
template <class Reply, class EmitEach>
ReplyOutcome HandleListReply(std::string_view body, ReplyContext& context, EmitEach&& emitEach,
                             std::source_location where = std::source_location::current()) {
  Reply reply;
  const json::DecodeLimits limits = context.budget.NextReplyLimits();
  json::DecodeUsage usage;
  if (context.listSize != nullptr) ReserveLastSize(reply.Data, *context.listSize, limits, usage);
  if (auto error = DecodeReply(body, reply, context.budget, limits, usage)) {
    return std::move(*error);
  }
  if (context.listSize != nullptr) context.listSize->Set(reply.Data.size());
  ReplyOutcome outcome = JudgeReply(reply.Msg, context);
  if (Failure(outcome) != nullptr || (!Used(outcome) && !reply.Data.empty())) return outcome;
  for (auto& element : reply.Data) emitEach(element, context.sink);
  LogReplySuccess(context.path, where);
  return outcome;
}

}  // namespace collector
