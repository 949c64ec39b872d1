/*
 * Builds the samples that collectors send, and aborts the process on input that cannot form one.
 * Both kinds of sample pass CheckDesc before their descriptor is used; constant ones carry their
 * value, live ones a pointer to their gauge.
 */
#include "metrics/sample.hpp"

#include <cstdio>
#include <cstdlib>

#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace metrics {
namespace {

[[noreturn]] void Defect(const std::string& what) {
  std::fprintf(stderr, "metrics: impossible sample: %s\n", what.c_str());
  std::abort();
}

// The null test comes first because the second test reads through the pointer.
void CheckDesc(const DescPtr& desc) {
  if (!desc) Defect("no descriptor");
  if (!desc->invalid.empty()) Defect(desc->invalid);
}

}  // namespace

Gauge::Gauge(DescPtr desc) : desc_(std::move(desc)) {}

Sample MustNewConstMetric(DescPtr desc, double value, std::vector<std::string> labelValues) {
  return MustNewConstMetric(std::move(desc), ValueType::kGauge, value, std::move(labelValues));
}

Sample MustNewConstMetric(DescPtr desc, ValueType type, double value,
                          std::vector<std::string> labelValues) {
  CheckDesc(desc);
  // Values pair with names by position, so the counts must match: two names with one value abort
  // here.
  if (labelValues.size() != desc->labelNames.size()) {
    Defect("metric " + text::Quote(desc->fqName) + " has " +
           std::to_string(desc->labelNames.size()) + " label names but got " +
           std::to_string(labelValues.size()) + " label values");
  }
  for (const std::string& v : labelValues) {
    if (!text::IsValidUtf8(v)) {
      Defect("label value " + text::Quote(v) + " of metric " + text::Quote(desc->fqName) +
             " is not valid UTF-8");
    }
  }
  // `desc` is moved only now, after the messages above have had their use of it.
  return Sample{std::move(desc), value, std::move(labelValues), nullptr, type};
}

Sample GaugeSample(const Gauge& gauge) {
  CheckDesc(gauge.GetDesc());
  if (!gauge.GetDesc()->labelNames.empty()) {
    Defect("live gauge " + text::Quote(gauge.GetDesc()->fqName) + " cannot have labels");
  }
  // The 0 is a placeholder, as `live` is set; the empty label values match the empty label names
  // tested above.
  return Sample{gauge.GetDesc(), 0, {}, &gauge, ValueType::kGauge};
}

}  // namespace metrics
