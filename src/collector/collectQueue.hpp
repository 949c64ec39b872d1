#pragma once

#include <string_view>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace collector {

// "/queue/count": the number of queues, from the first element of the list.
common::MaybeError QueueCountData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
