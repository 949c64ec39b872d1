#pragma once

#include <string_view>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "/queue/count": the number of queues, from the first element of the list.
sys::MaybeError QueueCountData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
