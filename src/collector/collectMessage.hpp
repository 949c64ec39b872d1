#pragma once

#include <string_view>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace collector {

// "/message/count": topic and queue messages held by each broker.
common::MaybeError MessageCountData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
