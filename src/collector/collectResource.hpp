#pragma once

#include <string_view>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace collector {

// "/resource/monitor": each node's network throughput, down and up.
common::MaybeError ResourceMonitorData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
