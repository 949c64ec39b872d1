#pragma once

#include <string_view>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "/resource/monitor": each node's network throughput, down and up.
sys::MaybeError ResourceMonitorData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
