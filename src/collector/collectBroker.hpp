#pragma once

#include <string_view>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace collector {

// "/broker/monitor": each broker's condition by name.
common::MaybeError BrokerMonitorData(std::string_view replyBody, metrics::MetricSink& sink);
// "/broker/count": registered brokers and alive clients.
common::MaybeError BrokerCountData(std::string_view replyBody, metrics::MetricSink& sink);
// "/broker/lookup": each broker's condition as the broker lookup sees it.
common::MaybeError BrokerLookupData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
