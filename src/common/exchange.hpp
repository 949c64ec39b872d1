#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/body_decoder.hpp"
#include "common/call_engine.hpp"
#include "common/call_steps.hpp"
#include "common/request.hpp"
#include "common/tls_trust.hpp"
#include "sys/error.hpp"

namespace common {

using Deadline = std::chrono::steady_clock::time_point;

// How a call ended, as far as sending and reading go.
struct ExchangeOutcome {
  // A failure to send (step sys::Step::kConnect, the text after the request's send
  // error prefix) or to read the reply (step sys::Step::kBody); none when the reply
  // arrived whole.
  sys::MaybeError error;
  long httpStatus = 0;  // of the final reply, when there was one
};

struct ExchangeLimits {
  // The whole exchange ends here, however the peer sends.
  Deadline deadline;
  // Bytes of the final reply's body as it travels (possibly compressed).
  std::size_t maxWireBodyBytes = 0;
  // Whose call it is: the calls of one cluster share their lookup capacity.
  Resolver::Owner owner = nullptr;
};

// Sends `request` on a connection of its own over the engine's I/O threads
// and reads the reply, following redirects: 301, 302 and 303 turn a POST into
// a bodiless GET, 307 and 308 repeat it with its body, at most ten of them,
// HTTPS only. A redirect to another host or port does not carry the
// Authorization header there. A protocol switch (101) fails the call. The
// addresses of a name share the time left, each at least a few seconds of
// it. The body of the reply finally received goes to `body`. `done` runs
// once, on an I/O thread, after the connection is closed; until then the
// exchange keeps `trust` (never null) and `body` alive itself. A step that
// runs out of memory fails the call at once.
//
// Every byte held is bounded: the reply's header, a chunk's size line, its
// extensions and the trailer by 64 KiB plus one read piece, the body by the
// limit. Nothing is read past the deadline.
void StartExchange(CallEngine& engine, std::shared_ptr<const TlsTrust> trust, Request request,
                   const ExchangeLimits& limits, std::shared_ptr<ReplyBody> body,
                   std::function<void(ExchangeOutcome)> done);

}  // namespace common
