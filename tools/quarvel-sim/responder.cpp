/*
 * Turns one API request into a ReplyPlan that describes the reply without sending it. Plan checks
 * path, method, authorization and body in that order, and the first failure ends in Refuse. A
 * request that passes gets the model's reply, altered by the fault set for its operation, if there
 * is one. Concurrent calls share only the atomic tick counters, the reply cache and the fault
 * table.
 */
#include "responder.hpp"

#include <fmt/format.h>

#include "text/gzip.hpp"

namespace sim {
namespace {

std::shared_ptr<const std::string> Share(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The envelope is built before msg is moved into refusal; the other order would send an empty
// message.
ReplyPlan Refuse(unsigned status, std::string msg) {
  ReplyPlan plan;
  plan.status = status;
  plan.body = Share(ErrorEnvelope(static_cast<int>(status), msg));
  plan.refusal = std::move(msg);
  return plan;
}

}  // namespace

// An empty expectedAuthorization_ turns the authorization check off. The fault table is held by
// reference, so it must outlive the responder.
Responder::Responder(ClusterModel model, bool isStatic, std::string token, const FaultTable& faults)
    : model_(std::move(model)),
      isStatic_(isStatic),
      expectedAuthorization_(token.empty() ? std::string() : "Bearer " + token),
      faults_(faults) {}

// Each operation counts its own requests from 1, while static mode stays at 0. Relaxed ordering is
// enough because the counter guards no other data.
std::uint64_t Responder::NextTick(OperationId op) {
  if (isStatic_) return 0;
  return ticks_[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed) + 1;
}

// call_once lets concurrent first requests render one reply, and makes the finished cache entry
// visible to every caller that returns from it.
std::shared_ptr<const std::string> Responder::PlainReply(OperationId op) {
  if (!isStatic_) return Share(model_.Render(op, NextTick(op)));
  const auto index = static_cast<std::size_t>(op);
  std::call_once(cacheOnce_[index], [&] { cache_[index] = Share(model_.Render(op, 0)); });
  return cache_[index];
}

ReplyPlan Responder::Plan(const IncomingRequest& request) {
  std::string_view path = request.target;
  // Redirect faults point here; the target serves the operation plainly, and
  // accepts the GET without a body that clients make of a POST after a 301.
  bool redirected = false;
  // The slash must follow the prefix: "/r/x" becomes "/x", but "/rx" is looked up unchanged.
  if (path.starts_with(kRedirectPrefix) && path.substr(kRedirectPrefix.size()).starts_with('/')) {
    path.remove_prefix(kRedirectPrefix.size());
    redirected = true;
  }
  const Operation* op = FindOperation(path);
  if (op == nullptr) {
    return Refuse(404, fmt::format("unknown path {}", request.target));
  }
  const bool getAfterRedirect = redirected && request.method == "GET" && request.body.empty();
  if (request.method != "POST" && !getAfterRedirect) {
    return Refuse(405, fmt::format("method {} not allowed, use POST", request.method));
  }
  if (!expectedAuthorization_.empty() &&
      (request.authorization == nullptr || *request.authorization != expectedAuthorization_)) {
    return Refuse(401, request.authorization == nullptr ? "unauthorized: no bearer token"
                                                        : "unauthorized: wrong bearer token");
  }
  const std::string_view expected = ExpectedBody(op->body);
  if (!getAfterRedirect && request.body != expected) {
    return Refuse(400, expected.empty() ? fmt::format("{} takes an empty body", op->path)
                                        : fmt::format("{} takes the body {}", op->path, expected));
  }

  ReplyPlan plan;
  // Redirected requests skip the faults, or a redirect fault would send the client round in a
  // loop. The shared pointer keeps the fault alive while it is used here.
  const std::shared_ptr<const Fault> fault = redirected ? nullptr : faults_.Find(op->path);
  if (!fault) {
    plan.body = PlainReply(op->id);
    return plan;
  }
  switch (fault->kind) {
    case FaultKind::kMsg:
      plan.body = Share(model_.Render(op->id, NextTick(op->id), ReplyStyle{.msg = fault->text}));
      break;
    case FaultKind::kDuplicate:
      plan.body = Share(model_.Render(op->id, NextTick(op->id), ReplyStyle{.duplicate = true}));
      break;
    case FaultKind::kBody:
      plan.body = Share(fault->text);
      break;
    case FaultKind::kStatus:
      plan.status = fault->status;
      plan.body = PlainReply(op->id);
      break;
    case FaultKind::kDelay:
      plan.delay = fault->delay;
      plan.body = PlainReply(op->id);
      break;
    // The body stays null here, so delivery has to be looked at before body is dereferenced.
    case FaultKind::kHang:
      plan.delivery = Delivery::kHang;
      break;
    case FaultKind::kClose:
      plan.delivery = Delivery::kCloseMidBody;
      plan.body = PlainReply(op->id);
      break;
    case FaultKind::kGzip: {
      plan.gzip = true;
      // Compression works in place, so it is given a copy; in static mode the shared string is
      // also the cached one.
      std::string packed = *PlainReply(op->id);
      text::GzipInPlace(packed);
      plan.body = Share(std::move(packed));
      break;
    }
    case FaultKind::kAmplify:
      // The fault's text is sent as it stands and labelled gzip, so it has to be compressed
      // already.
      plan.gzip = true;
      plan.body = Share(fault->text);
      break;
    case FaultKind::kRedirect301:
    case FaultKind::kRedirect307:
      plan.status = fault->kind == FaultKind::kRedirect301 ? 301 : 307;
      plan.location = fmt::format("{}{}", kRedirectPrefix, op->path);
      plan.body = Share(ErrorEnvelope(static_cast<int>(plan.status), "moved"));
      break;
    case FaultKind::kNone:
      plan.body = PlainReply(op->id);
      break;
  }
  return plan;
}

}  // namespace sim
