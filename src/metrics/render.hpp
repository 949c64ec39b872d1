#pragma once

#include <string>

#include "metrics/registry.hpp"

namespace metrics {

// One-line rendering of a filed sample for error messages, in the compact
// protobuf text style: label:<name:"a" value:"b" > gauge:<value:1 > (with a
// trailing blank).
std::string RenderMetric(const MetricFamily& family, const Metric& metric, ValueType type);

// "counter", "gauge" or "untyped": the kind as the text format names it.
const char* KindName(ValueType type);

}  // namespace metrics
