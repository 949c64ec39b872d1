/*
 * Renders one filed sample as a single line of text. RenderMetric takes label names from the
 * layout and values from the family's label bytes, in step, quotes both, and ends with the kind
 * and the number.
 */
#include "metrics/render.hpp"

#include <cmath>
#include <cstdio>

#include "metrics/encode.hpp"
#include "text/format_float.hpp"

namespace metrics {
namespace {

// Quotes like protobuf text: C escapes for quote, backslash and the common
// controls, octal for other control bytes; UTF-8 stays readable.
void AppendProtoQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up pass as they are; negative chars would fall below
  // 0x20 and turn into octal.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Holds a backslash, three digits and the terminating null: 0x1f becomes \037.
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

const char* KindName(ValueType type) {
  switch (type) {
    case ValueType::kCounter:
      return "counter";
    case ValueType::kGauge:
      return "gauge";
    case ValueType::kUntyped:
      return "untyped";
  }
  // Reached only with a value outside the enum.
  return "untyped";
}

std::string RenderMetric(const MetricFamily& family, const Metric& metric, ValueType type) {
  std::string out;
  // The reader only moves forward, so each pass must take exactly one value to stay level with
  // Name(i).
  LabelValueReader values = family.Values(metric);
  for (std::size_t i = 0; i < metric.layout->Count(); ++i) {
    out += "label:<name:";
    AppendProtoQuoted(out, metric.layout->Name(i));
    out += " value:";
    AppendProtoQuoted(out, values.Next());
    out += " > ";
  }
  out += KindName(type);
  out += ":<value:";
  const double v = metric.value;
  if (std::isnan(v)) {
    out += "nan";
  } else if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
  } else {
    text::AppendFloat(out, v);
  }
  out += " > ";
  return out;
}

}  // namespace metrics
