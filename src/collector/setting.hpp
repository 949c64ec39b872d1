#pragma once

#include <string_view>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// "/setting/read": the cluster's configured settings, one gauge each.
sys::MaybeError SettingReadData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
