#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"

namespace collector {

// Integer labels (ports, proxy flags, result codes) read as plain decimal.
std::string FormatInt(std::int64_t value);

// Broker ids arrive as single-precision numbers; the label holds the widened
// double in capital-E scientific form with the shortest mantissa that reads
// back ("3E+00", "1.2E+01", "1.0000000149011612E-01", zero as "0E+00").
std::string FormatBrokerId(float brokerId);

// Descriptor of a gauge named "quarvel_exporter_" + name, with the usual help text
// "Gauge metric with " + name, or that text followed by " (" + note + ")".
metrics::DescPtr NewGaugeDesc(std::string_view name, std::vector<std::string> labelNames = {});
metrics::DescPtr NewGaugeDescNoted(std::string_view name, std::string_view note,
                                   std::vector<std::string> labelNames = {});

// Makes one constant gauge sample and hands it to the sink straight away.
// `desc` must outlive every gather (the operations' descriptors are never
// destroyed): the sample points at it without owning it.
void SendGauge(metrics::MetricSink& sink, const metrics::DescPtr& desc, double value,
               std::vector<std::string> labelValues = {});

// The six labels by which both broker lookups identify a broker, in this order.
inline std::vector<std::string> BrokerAddressLabelNames() {
  return {"ipv4", "ipv6", "port", "brokerId", "brokerName", "isproxy"};
}

template <class Broker>
std::vector<std::string> BrokerAddressLabels(const Broker& b) {
  return {b.Ipv4,
          b.Ipv6,
          FormatInt(b.Port),
          FormatBrokerId(b.BrokerId),
          b.BrokerName,
          FormatInt(b.Isproxy)};
}

}  // namespace collector
