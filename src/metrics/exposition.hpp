#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/negotiation.hpp"
#include "metrics/registry.hpp"
#include "sys/buffer_pool.hpp"
#include "sys/thread_crew.hpp"

namespace metrics {

struct ExpositionRequest {
  std::optional<std::string_view> accept{};
  std::optional<std::string_view> acceptEncoding{};
  GatherContext context{};
  // Threads that compress large replies in pieces; none: threads of their own.
  sys::ThreadCrew* gzipCrew = nullptr;
  // Large buffers kept from earlier scrapes: the reply is written into one,
  // and the text a compressed reply was made from goes back. None: fresh ones.
  sys::BufferPool* buffers = nullptr;
};

struct HttpReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
};

// Gathers `registry` and builds the whole reply: the negotiated format,
// gzip-compressed when asked for, or the 500 reply when a sample test failed.
// The transport adds Content-Length and handles HEAD and write failures.
HttpReply ServeMetrics(const Registry& registry, const ExpositionRequest& request);

}  // namespace metrics
