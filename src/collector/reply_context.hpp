#pragma once

#include <string>
#include <string_view>

#include "collector/decode_budget.hpp"
#include "collector/list_size_hint.hpp"
#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// Everything a reply handler gets besides the body, and what it reports back.
// The scrape cycle makes one per reply; a handler run on its own (a test)
// makes its own.
struct ReplyContext {
  ReplyContext(std::string_view operationPath, metrics::MetricSink& samples,
               ScrapeDecodeBudget& scrapeBudget, long replyStatus = 200,
               ListSizeHint* lastListSize = nullptr) noexcept
      : path(operationPath),
        sink(samples),
        budget(scrapeBudget),
        httpStatus(replyStatus),
        listSize(lastListSize) {}

  // The operation's path, which its lines name.
  std::string_view path;
  // Where the reply's samples go.
  metrics::MetricSink& sink;
  // What the replies of this scrape may still decode to.
  ScrapeDecodeBudget& budget;
  // The HTTP status the reply came with.
  long httpStatus;
  // The size of the operation's last list, kept across cycles; none for a
  // handler run on its own.
  ListSizeHint* listSize;
  // Set by the handler: the reply decoded and carried the success text.
  bool succeeded = false;
};

// Judges a reply that has decoded, before its variant decides what it yields:
// - msg is the success text: the operation succeeded (marked in `context`),
//   whatever the HTTP status;
// - an HTTP status outside 200-299 and another msg: the API turned the call
//   down, returned as the error "<path>: HTTP <status> <reason>, msg <msg
//   quoted>"; nothing of the reply is used;
// - otherwise no error, and the variant goes on as usual.
// Only the status and msg together decide: neither alone is a failure.
sys::MaybeError JudgeReply(std::string_view msg, ReplyContext& context);

// "HTTP 401 Unauthorized", or "HTTP 460" for a status without a standard reason.
std::string DescribeHttpStatus(long status);

}  // namespace collector
