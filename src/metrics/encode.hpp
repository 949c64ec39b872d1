#pragma once

#include <string>
#include <vector>

#include "metrics/negotiation.hpp"
#include "metrics/registry.hpp"

namespace metrics {

// Appends the families, in the given order, to `out` in `format`.
void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out);

}  // namespace metrics
