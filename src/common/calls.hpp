#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "sys/buffer_pool.hpp"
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

// Stack size of the threads that run calls: the TLS library and the HTTP
// reader need far less than a thread's default.
inline constexpr std::size_t kCallStackBytes = 512 * 1024;

// Makes every call at once over HTTPS ("https://" + apiAddress + path, POST),
// each on a connection and a thread of its own (threads of `crew`, or of a
// crew made for this run when none is given), so that their TLS handshakes run
// on several cores and no slow call holds up another. onDone(index, result)
// runs on the calling thread, one call at a time, as each call ends: a caller
// decodes one reply there while the others are still in flight. It runs
// exactly once per request, and RunCalls returns once it has run for all of
// them. Concurrent RunCalls share only resumable TLS sessions and the trusted
// roots. With `bodies`, a reply body of announced length is read into a kept
// buffer when one is large enough.
void RunCalls(std::string_view apiAddress, std::span<const CallRequest> requests,
              const CallLimits& limits,
              const std::function<void(std::size_t index, CallResult&& result)>& onDone,
              sys::ThreadCrew* crew = nullptr, sys::BufferPool* bodies = nullptr);

}  // namespace common
