#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "metrics/metrics.hpp"
#include "sys/error.hpp"

namespace collector {

// The sink each reply handler is given during a scrape cycle. It passes the
// samples on to the cycle's sink, carries what the call learnt besides the
// body (the reply's HTTP status) and takes back whether the operation
// succeeded; so every handler keeps the one shape of the scrape table.
class ReplySink final : public metrics::MetricSink {
 public:
  ReplySink(metrics::MetricSink& target, long httpStatus)
      : target_(target), httpStatus_(httpStatus) {}

  void Send(metrics::Sample&& sample) override { target_.Send(std::move(sample)); }

  long HttpStatus() const noexcept { return httpStatus_; }
  // The reply decoded and carried the success text.
  bool Succeeded() const noexcept { return succeeded_; }
  void MarkSucceeded() noexcept { succeeded_ = true; }

 private:
  metrics::MetricSink& target_;
  long httpStatus_;
  bool succeeded_ = false;
};

// Judges a reply that has decoded, before its variant decides what it yields:
// - msg is the success text: the operation succeeded, whatever the HTTP status;
// - an HTTP status outside 200-299 and another msg: the API turned the call
//   down, returned as the error "<path>: HTTP <status> <reason>, msg <msg
//   quoted>"; nothing of the reply is used;
// - otherwise no error, and the variant goes on as usual.
// Only the status and msg together decide: neither alone is a failure. A sink
// that is no ReplySink (a handler run on its own) stands for a 2xx reply.
sys::MaybeError JudgeReply(std::string_view path, std::string_view msg, metrics::MetricSink& sink);

// "HTTP 401 Unauthorized", or "HTTP 460" for a status without a standard reason.
std::string DescribeHttpStatus(long status);

}  // namespace collector
