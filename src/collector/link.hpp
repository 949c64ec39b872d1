#pragma once

#include <string_view>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "/link/lookup": each link's speed, labelled with both of its ends.
sys::MaybeError LinkLookupData(std::string_view replyBody, metrics::MetricSink& sink);
// "/link/count": link counts by kind and in total.
sys::MaybeError LinkCountData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
