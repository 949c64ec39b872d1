#include "metrics/text_format.hpp"

#include <string_view>

#include "metrics/encode.hpp"
#include "metrics/render.hpp"
#include "text/format_float.hpp"

namespace metrics {
namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  const char* run = s.data();
  const char* const end = run + s.size();
  for (const char* p = run; p < end; ++p) {
    const char c = *p;
    if (c == '\\' || c == '\n' || (quotes && c == '"')) {
      out.append(run, p);
      out += '\\';
      out += c == '\n' ? 'n' : c;
      run = p + 1;
    }
  }
  out.append(run, end);
}

// Room for the whole text, so one scrape's output is written without regrowing
// the buffer; escapes and long numbers may still add a little.
std::size_t EstimateSize(const std::vector<MetricFamily>& families) {
  std::size_t total = 0;
  for (const MetricFamily& family : families) {
    // Each value's 4-byte size in labelBytes stands for its `name="",`.
    total += 2 * family.name.size() + family.help.size() + 32 + family.labelBytes.size();
    for (const Metric& metric : family.metrics) {
      total += family.name.size() + 26;
      for (std::size_t i = 0; i < metric.layout->Count(); ++i) {
        total += metric.layout->Name(i).size();
      }
    }
  }
  return total;
}

// The fixed text around each label value of one descriptor's samples:
// `name{a="`, `",b="`, ..., `"} `; or `name ` without labels.
struct Pieces {
  const LabelLayout* layout = nullptr;
  std::vector<std::string> before;  // before each label value
  std::string after;

  void Prepare(const std::string& name, const LabelLayout* of) {
    layout = of;
    before.resize(of->Count());
    for (std::size_t i = 0; i < of->Count(); ++i) {
      before[i] = i == 0 ? name + '{' : std::string("\",");
      before[i] += of->Name(i);
      before[i] += "=\"";
    }
    after = of->Count() == 0 ? name + ' ' : std::string("\"} ");
  }
};

}  // namespace

void EncodeText(const std::vector<MetricFamily>& families, std::string& out) {
  out.reserve(out.size() + EstimateSize(families));
  Pieces pieces;
  for (const MetricFamily& family : families) {
    out += "# HELP ";
    out += family.name;
    out += ' ';
    AppendEscaped(out, family.help, false);
    out += "\n# TYPE ";
    out += family.name;
    out += ' ';
    out += KindName(family.type);
    out += '\n';

    pieces.layout = nullptr;
    for (const Metric& metric : family.metrics) {
      if (metric.layout != pieces.layout) pieces.Prepare(family.name, metric.layout);
      LabelValueReader values = family.Values(metric);
      for (const std::string& before : pieces.before) {
        out += before;
        AppendEscaped(out, values.Next(), true);
      }
      out += pieces.after;
      // Negative zero is exactly 0 and is written as such; only the protobuf
      // forms keep the sign bit.
      text::AppendFloat(out, metric.value == 0 ? 0.0 : metric.value);
      out += '\n';
    }
  }
}

}  // namespace metrics
