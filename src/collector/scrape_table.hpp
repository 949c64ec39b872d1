#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "collector/reply_context.hpp"
#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// One entry of the scrape table: one management API operation, split into
// what it sends (path and exact body bytes) and what it does with the reply
// body once that has been read in full.
struct ScrapeFn {
  std::string_view path;
  std::string_view body;

  // Decodes the reply body, applies the success test, sends the samples to
  // the context's sink and says what became of the reply. A reply that
  // cannot be used is returned as an error with its step; the scrape cycle
  // writes its lines.
  ReplyOutcome (*handleReply)(std::string_view replyBody, ReplyContext& context);

  // Runs after the call itself failed. Only operations that report on every
  // run, whatever happened, need it.
  void (*onCallFailure)(metrics::MetricSink& sink) = nullptr;
};

using ScrapeTable = std::vector<std::pair<std::string_view, ScrapeFn>>;

// The thirteen operations, keyed by the name log lines use for them. Built on
// first use, never changed afterwards.
const ScrapeTable& Table();

}  // namespace collector
