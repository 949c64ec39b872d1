#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/negotiation.hpp"
#include "metrics/registry.hpp"
#include "sys/thread_pool.hpp"

namespace metrics {

struct ExpositionRequest {
  std::optional<std::string> accept{};
  std::optional<std::string> acceptEncoding{};
  GatherContext context{};
  // Threads that compress pieces of a large reply besides the thread that
  // builds it; none: that thread alone.
  sys::ThreadPool* gzipPool = nullptr;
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

// ServeMetrics without waiting for the gather: `done` gets the reply on the
// thread that ended the gather, which also encodes and compresses it.
void StartServeMetrics(const Registry& registry, ExpositionRequest request,
                       std::function<void(HttpReply)> done);

// StartServeMetrics over one collector that is in no registry.
void StartServeCollector(std::shared_ptr<Collector> collector, ExpositionRequest request,
                         std::function<void(HttpReply)> done);

}  // namespace metrics
