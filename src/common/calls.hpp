#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/call_steps.hpp"
#include "common/client.hpp"
#include "sys/error.hpp"
#include "sys/memory_budget.hpp"

namespace common {

// What one management API call sends: the path appended to the API address and
// the exact body bytes (possibly none).
struct CallRequest {
  std::string_view path;
  std::string_view body;
};

struct CallLimits {
  // Whole call: connecting, TLS handshake, waiting for and reading the reply.
  std::chrono::milliseconds timeout{10000};
  // Reply bodies longer than this (after gunzip) fail at the reading step.
  std::size_t maxBodyBytes = std::size_t{128} << 20;
  // The bodies of all calls of one run held at once (after gunzip): beyond
  // this, or beyond the room the engine's reply memory has left, the call
  // whose body grows fails at the reading step.
  std::size_t maxHeldBodyBytes = std::size_t{256} << 20;
};

struct CallResult {
  // Set when the call failed, with the step that failed (kRequest, kConnect
  // or kBody). Nothing is logged here: the caller writes the line.
  sys::MaybeError error;
  // The whole reply body, whatever the HTTP status.
  std::string body;
  // The body's room in the engine's reply memory, given back when the
  // result (with its body) is dropped; a copy of the result shares it.
  std::shared_ptr<sys::MemoryClaim> bodyMemory;
  // The HTTP status of the reply whose body this is; 0 when the call failed.
  long httpStatus = 0;
};

using CallDone = std::function<void(std::size_t index, CallResult&& result)>;

// Starts every call at once over HTTPS ("https://" + API address + path,
// POST), each on a connection of its own, and returns. onDone(index, result)
// runs exactly once per request: on an I/O thread of the client's engine as
// each call ends (for different calls possibly at the same time), or on the
// calling thread before this returns for a call that cannot be started. The
// strings of `requests` must outlive the last onDone.
void StartCalls(const Client& client, std::span<const CallRequest> requests,
                const CallLimits& limits, CallDone onDone);

// StartCalls for callers that wait: once every call has ended, onDone runs on
// the calling thread for each, in the order the calls ended. Returns once it
// has run for every request.
void RunCalls(const Client& client, std::span<const CallRequest> requests, const CallLimits& limits,
              const CallDone& onDone);

}  // namespace common
