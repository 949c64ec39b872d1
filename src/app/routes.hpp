#pragma once

#include <string>
#include <string_view>

#include "http/serve_mux.hpp"
#include "metrics/metrics.hpp"

namespace app {

inline constexpr std::string_view kExporterName = "quarvel_exporter";
inline constexpr std::string_view kVersion = "1.0.0.dev";

// The landing page served on every path but the metrics path. The metrics
// path goes in unescaped, as operators have always seen it.
std::string LandingPage(std::string_view metricsPath);

// The metrics path with the exposition handler over `registry`, and "/" with
// the landing page. The registry must outlive the mux.
http::ServeMux Routes(const std::string& metricsPath, const metrics::Registry& registry);

}  // namespace app
