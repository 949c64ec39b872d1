#pragma once

#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

// Appends the families, in the given order, to `out` in the text exposition
// format: "# HELP" and "# TYPE" lines, then one line per metric.
void EncodeText(const std::vector<MetricFamily>& families, std::string& out);

}  // namespace metrics
