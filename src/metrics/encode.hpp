#pragma once

#include <string>
#include <vector>

#include "metrics/negotiation.hpp"
#include "metrics/registry.hpp"

namespace metrics {

// Appends `value` as the shortest text that reads back to the same double,
// laid out like Go's FormatFloat(v, 'g', -1, 64); NaN, +Inf, -Inf as such.
void AppendFloat(std::string& out, double value);
std::string FormatFloat(double value);

// Appends the families, in the given order, to `out` in `format`.
void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out);

}  // namespace metrics
