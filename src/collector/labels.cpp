#include "collector/labels.hpp"

#include <array>
#include <charconv>
#include <system_error>

namespace collector {

std::string FormatInt(std::int64_t value) {
  std::array<char, 24> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return std::string(buf.data(), end);
}

std::string FormatBrokerId(float brokerId) {
  // The shortest round-trip digits of the double, not of the float: an id of 0.1
  // shows as its widened value 1.0000000149011612E-01.
  const double widened = brokerId;
  std::array<char, 40> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), widened, std::chars_format::scientific);
  std::string out(buf.data(), end);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

namespace {
constexpr std::string_view kNamespacePrefix = "quarvel_exporter_";
constexpr std::string_view kHelpPrefix = "Gauge metric with ";
}  // namespace

metrics::DescPtr NewGaugeDesc(std::string_view name, std::vector<std::string> labelNames) {
  std::string fqName(kNamespacePrefix);
  fqName += name;
  std::string help(kHelpPrefix);
  help += name;
  return metrics::NewDesc(std::move(fqName), std::move(help), std::move(labelNames));
}

metrics::DescPtr NewGaugeDescNoted(std::string_view name, std::string_view note,
                                   std::vector<std::string> labelNames) {
  std::string fqName(kNamespacePrefix);
  fqName += name;
  std::string help(kHelpPrefix);
  help += name;
  help += " (";
  help += note;
  help += ')';
  return metrics::NewDesc(std::move(fqName), std::move(help), std::move(labelNames));
}

void SendGauge(metrics::MetricSink& sink, const metrics::DescPtr& desc, double value,
               std::vector<std::string> labelValues) {
  // The operations' descriptors are never destroyed, so the sample points at
  // its descriptor without owning it. Owning would count every sample up and down on the one
  // shared counter of the descriptor, which concurrent scrapes of large
  // clusters then fight over.
  const metrics::DescPtr borrowed(metrics::DescPtr{}, desc.get());
  sink.Send(metrics::MustNewConstMetric(borrowed, value, std::move(labelValues)));
}

}  // namespace collector
