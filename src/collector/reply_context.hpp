#pragma once

#include <string>
#include <string_view>
#include <variant>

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
};

// What became of a reply that decoded: it carried the success text and was
// used, or it carried another message and nothing failed.
enum class ReplyUse { kUsed, kPassedOver };

// A handler's whole report on its reply: its use, or the failure its lines
// report.
using ReplyOutcome = sys::Result<ReplyUse>;

inline bool Used(const ReplyOutcome& outcome) {
  const ReplyUse* use = std::get_if<ReplyUse>(&outcome);
  return use != nullptr && *use == ReplyUse::kUsed;
}
inline const sys::Error* Failure(const ReplyOutcome& outcome) {
  return std::get_if<sys::Error>(&outcome);
}

// Judges the message of a reply that has decoded, the one place that does:
// - msg is the success text: kUsed, whatever the HTTP status;
// - an HTTP status outside 200-299 and another msg: the API turned the call
//   down, the error "<path>: HTTP <status> <reason>, msg <msg quoted>";
//   nothing of the reply is used;
// - otherwise kPassedOver, and the variant decides what the reply yields.
// Only the status and msg together decide: neither alone is a failure.
ReplyOutcome JudgeReply(std::string_view msg, const ReplyContext& context);

// "HTTP 401 Unauthorized", or "HTTP 460" for a status without a standard reason.
std::string DescribeHttpStatus(long status);

}  // namespace collector
