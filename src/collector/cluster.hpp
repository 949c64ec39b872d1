#pragma once

#include <string_view>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "/cluster/monitor": the cluster state.
sys::MaybeError ClusterRelated(std::string_view replyBody, metrics::MetricSink& sink);
// "/cluster/lookup": each broker's condition as the cluster sees it.
sys::MaybeError ClusterLookupData(std::string_view replyBody, metrics::MetricSink& sink);
// "/cluster/count": alive brokers and clients, and alive_up, which is sent on
// every run, whatever the call's outcome.
sys::MaybeError ClusterCountData(std::string_view replyBody, metrics::MetricSink& sink);
void ClusterCountCallFailed(metrics::MetricSink& sink);

}  // namespace collector
