#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// One entry of the scrape table: one management API operation.
//
// The scrape cycle runs the calls of every entry at once, each on its own thread,
// so an operation is split into what it sends (path and exact body bytes) and
// what it does with the reply body once that has been read in full.
struct ScrapeFn {
  std::string_view path;
  std::string_view body;

  // Decodes the reply body, applies the success test and sends the samples.
  // Logs its own failures ("Parse json failure :...") and returns them. Gets
  // the entry's own path, which its success line names.
  sys::MaybeError (*handleReply)(std::string_view path, std::string_view replyBody,
                                 metrics::MetricSink& sink);

  // Runs after the call itself failed (already logged and returned by the call
  // procedure). Only operations that report on every run, whatever happened,
  // need it.
  void (*onCallFailure)(metrics::MetricSink& sink) = nullptr;
};

using ScrapeTable = std::vector<std::pair<std::string_view, ScrapeFn>>;

// The thirteen operations, keyed by the name log lines use for them. Built on
// first use, never changed afterwards.
const ScrapeTable& Table();

}  // namespace collector
