#include "metrics/exposition.hpp"

#include <memory>
#include <new>

#include "metrics/encode.hpp"
#include "text/gzip.hpp"

namespace metrics {
namespace {

std::optional<std::string_view> View(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// The 500 reply saying why metrics could not be served.
HttpReply FailureReply(std::string_view text) {
  HttpReply reply;
  reply.status = 500;
  reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                   {"X-Content-Type-Options", "nosniff"}};
  reply.body = "An error has occurred while serving metrics:\n\n" + std::string(text) + "\n";
  return reply;
}

// The reply for a gather that has ended.
HttpReply BuildReply(Gathered gathered, const ExpositionRequest& request) {
  if (!gathered.errors.empty()) return FailureReply(ErrorText(gathered.errors));
  HttpReply reply;
  const Format format = Negotiate(View(request.accept));
  reply.headers.emplace_back("Content-Type", ContentType(format));
  Encode(format, gathered.families, reply.body);
  gathered = {};  // the samples are gone before compression needs its buffer
  if (GzipAccepted(View(request.acceptEncoding)) &&
      text::GzipInPlace(reply.body, request.gzipPool)) {
    reply.headers.emplace_back("Content-Encoding", "gzip");
  }
  return reply;
}

}  // namespace

HttpReply ServeMetrics(const Registry& registry, const ExpositionRequest& request) {
  return BuildReply(registry.Gather(request.context), request);
}

namespace {

// Encodes once the gather is done, on the thread that ended it. Running out
// of memory fails this reply only; what it held is gone by then.
std::function<void(Gathered)> ReplyWhenGathered(std::shared_ptr<const ExpositionRequest> request,
                                                std::function<void(HttpReply)> done) {
  return [request = std::move(request), done = std::move(done)](Gathered gathered) {
    HttpReply reply;
    try {
      reply = BuildReply(std::move(gathered), *request);
    } catch (const std::bad_alloc&) {
      reply = FailureReply("out of memory");
    }
    done(std::move(reply));
  };
}

}  // namespace

void StartServeMetrics(const Registry& registry, ExpositionRequest request,
                       std::function<void(HttpReply)> done) {
  auto owned = std::make_shared<const ExpositionRequest>(std::move(request));
  registry.StartGather(owned->context, ReplyWhenGathered(owned, std::move(done)));
}

void StartServeCollector(std::shared_ptr<Collector> collector, ExpositionRequest request,
                         std::function<void(HttpReply)> done) {
  auto owned = std::make_shared<const ExpositionRequest>(std::move(request));
  StartGatherFrom({std::move(collector)}, owned->context,
                  ReplyWhenGathered(owned, std::move(done)));
}

}  // namespace metrics
