#pragma once

#include <string_view>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace collector {

// "/link/lookup": each link's speed, labelled with both of its ends.
common::MaybeError LinkLookupData(std::string_view replyBody, metrics::MetricSink& sink);
// "/link/count": link counts by kind and in total.
common::MaybeError LinkCountData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
