#pragma once

#include <string_view>

#include "common/error.hpp"
#include "metrics/metrics.hpp"

namespace collector {

// "/setting/read": the cluster's configured settings, one gauge each.
common::MaybeError SettingReadData(std::string_view replyBody, metrics::MetricSink& sink);

}  // namespace collector
