#pragma once

#include <string>
#include <string_view>

#include "app/build_info.hpp"
#include "app/cluster_registry.hpp"
#include "http/serve_mux.hpp"
#include "metrics/metrics.hpp"
#include "sys/thread_pool.hpp"

namespace app {

inline constexpr std::string_view kExporterName = "quarvel_exporter";

// The landing page served on every path but the metrics path, naming the
// program and its version. The metrics path goes into the link unescaped.
// With a probe path, the page also says how a probe names its cluster.
std::string LandingPage(std::string_view metricsPath, std::string_view probePath = {});

// The metrics path with the exposition handler over `registry`, answered once
// the gather has ended without holding a thread meanwhile, and "/" with the
// landing page (naming `probePath` when not empty). Large replies are
// compressed with the help of `gzipPool` when one is given. The registry and
// the pool must outlive the mux.
http::ServeMux Routes(const std::string& metricsPath, const metrics::Registry& registry,
                      sys::ThreadPool* gzipPool = nullptr, std::string_view probePath = {});

// Probes of the clusters of a cluster file, on `path`: /probe?target=NAME is
// answered exactly as the metrics path would be for that cluster. A missing
// or unknown target is a 400, and makes no call. The clusters must outlive
// the mux.
struct ProbeRoute {
  std::string path;
  const ClusterRegistry* clusters = nullptr;
};
void AddProbeRoute(http::ServeMux& mux, const ProbeRoute& probe, sys::ThreadPool* gzipPool);

}  // namespace app
