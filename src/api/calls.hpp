#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sys/error.hpp"
#include "sys/thread_crew.hpp"

namespace common {

// What one management API call sends: the path appended to the API address and
// the exact body bytes (possibly none). Both are borrowed for the whole run.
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
  // this the call whose body grows fails at the reading step.
  std::size_t maxHeldBodyBytes = std::size_t{256} << 20;
};

struct CallResult {
  // Set when the call failed; already logged at error level with the fixed
  // prefix of the step that failed ("get <path> fail :", "connect fail:",
  // "Parse body failure :").
  sys::MaybeError error;
  // The whole reply body, whatever the HTTP status.
  std::string body;
  // The HTTP status of the reply whose body this is; 0 when the call failed.
  long httpStatus = 0;
};

// Makes every call at once over HTTPS ("https://" + apiAddress + path, POST),
// each on a connection of its own. The calls are spread over a few transfer
// loops on threads of their own, so that their TLS handshakes run on several
// cores. onDone(index, result) runs on the calling thread, one call at a time,
// as each call ends: a caller decodes one reply there while the others are
// still in flight, and no transfer waits for it. It runs exactly once per
// request, and RunCalls returns once it has run for all of them. Concurrent
// RunCalls share only resumable TLS sessions and the trusted roots.
// With crews, there is one transfer loop per crew (at most one per call) and
// loop i runs on crews[i]: a crew per loop keeps each loop on the threads that
// ran it before. Without crews there are TransferLoops(calls) loops on crews
// made for this run alone.
void RunCalls(std::string_view apiAddress, std::span<const CallRequest> requests,
              const CallLimits& limits,
              const std::function<void(std::size_t index, CallResult&& result)>& onDone,
              std::span<sys::ThreadCrew> crews = {});

// How many transfer loops RunCalls uses for `calls` calls on this machine.
std::size_t TransferLoops(std::size_t calls);

}  // namespace common
