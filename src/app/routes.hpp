#pragma once

#include <string>
#include <string_view>

#include "app/build_info.hpp"
#include "http/serve_mux.hpp"
#include "metrics/metrics.hpp"
#include "sys/thread_pool.hpp"

namespace app {

inline constexpr std::string_view kExporterName = "quarvel_exporter";

// The landing page served on every path but the metrics path, naming the
// program and its version. The metrics path goes into the link unescaped.
std::string LandingPage(std::string_view metricsPath);

// The metrics path with the exposition handler over `registry`, answered once
// the gather has ended without holding a thread meanwhile, and "/" with the
// landing page. Large replies are compressed with the help of `gzipPool`
// when one is given. The registry and the pool must outlive the mux.
http::ServeMux Routes(const std::string& metricsPath, const metrics::Registry& registry,
                      sys::ThreadPool* gzipPool = nullptr);

}  // namespace app
