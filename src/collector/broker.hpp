#pragma once

#include <string_view>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "/broker/monitor": each broker's condition by name.
sys::MaybeError BrokerMonitorData(std::string_view replyBody, metrics::MetricSink& sink);
// "/broker/count": registered brokers and alive clients.
sys::MaybeError BrokerCountData(std::string_view replyBody, metrics::MetricSink& sink);
// "/broker/lookup": each broker's condition as the broker lookup sees it.
sys::MaybeError BrokerLookupData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
