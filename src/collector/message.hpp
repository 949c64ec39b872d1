#pragma once

#include <string_view>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "/message/count": topic and queue messages held by each broker.
sys::MaybeError MessageCountData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
