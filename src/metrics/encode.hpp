#pragma once

#include <string>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

namespace metrics {

// Each encoder appends the families, in the given order, to `out`.
void EncodeText(const std::vector<MetricFamily>& families, std::string& out);
void EncodeProtoDelimited(const std::vector<MetricFamily>& families, std::string& out);
void EncodeProtoText(const std::vector<MetricFamily>& families, std::string& out);
void EncodeProtoCompactText(const std::vector<MetricFamily>& families, std::string& out);
void Encode(Format format, const std::vector<MetricFamily>& families, std::string& out);

}  // namespace metrics
