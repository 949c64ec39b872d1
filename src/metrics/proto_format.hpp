#pragma once

#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace metrics {

// Each encoder appends the families, in the given order, to `out` as protobuf
// MetricFamily messages: length-delimited binary, or the multi-line or
// single-line text form.
void EncodeProtoDelimited(const std::vector<MetricFamily>& families, std::string& out);
void EncodeProtoText(const std::vector<MetricFamily>& families, std::string& out);
void EncodeProtoCompactText(const std::vector<MetricFamily>& families, std::string& out);

}  // namespace metrics
