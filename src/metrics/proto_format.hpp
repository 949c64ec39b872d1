#pragma once

#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

// Appends the families, in the given order, to `out` as length-delimited
// binary protobuf MetricFamily messages.
void EncodeProtoDelimited(const std::vector<MetricFamily>& families, std::string& out);

}  // namespace metrics
