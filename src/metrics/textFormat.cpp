#include <string_view>

#include "metrics/encode.hpp"
#include "metrics/render.hpp"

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
    total += 2 * family.name.size() + family.help.size() + 32;
    for (const Metric& metric : family.metrics) {
      total += family.name.size() + 26;
      for (std::size_t i = 0; i < metric.LabelCount(); ++i) {
        total += metric.LabelName(i).size() + metric.labelValues[i].size() + 4;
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

  void Prepare(const std::string& name, const Metric& metric) {
    layout = metric.layout;
    before.resize(metric.LabelCount());
    for (std::size_t i = 0; i < metric.LabelCount(); ++i) {
      before[i] = i == 0 ? name + '{' : std::string("\",");
      before[i] += metric.LabelName(i);
      before[i] += "=\"";
    }
    after = metric.LabelCount() == 0 ? name + ' ' : std::string("\"} ");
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
      if (metric.layout != pieces.layout) pieces.Prepare(family.name, metric);
      for (std::size_t i = 0; i < metric.LabelCount(); ++i) {
        out += pieces.before[i];
        AppendEscaped(out, metric.LabelValue(i), true);
      }
      out += pieces.after;
      AppendFloat(out, metric.value);
      out += '\n';
    }
  }
}

}  // namespace metrics
