#pragma once

#include <string>
#include <string_view>

#include "app/build_info.hpp"
#include "http/serve_mux.hpp"
#include "metrics/metrics.hpp"
#include "sys/buffer_pool.hpp"
#include "sys/heap_keeper.hpp"
#include "sys/thread_crew.hpp"

namespace app {

inline constexpr std::string_view kExporterName = "quarvel_exporter";

// The landing page served on every path but the metrics path, naming the
// program and its version. The metrics path goes into the link unescaped.
std::string LandingPage(std::string_view metricsPath);

// The metrics path with the exposition handler over `registry`, and "/" with
// the landing page. The registry must outlive the mux.
// What metrics requests share beyond the registry; each may be left out.
struct ScrapeResources {
  // Every metrics request counts as one burst of work for it, so the scrape's
  // memory is kept for the next one and handed back once scrapes stop.
  sys::HeapKeeper* heapKeeper = nullptr;
  // Compresses large replies in pieces.
  sys::ThreadCrew* gzipCrew = nullptr;
  // Large buffers kept for the next scrape's reply.
  sys::BufferPool* buffers = nullptr;
};

// The registry and the resources must outlive the mux.
http::ServeMux Routes(const std::string& metricsPath, const metrics::Registry& registry,
                      ScrapeResources resources = {});

}  // namespace app
