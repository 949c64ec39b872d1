#include "metrics/exposition.hpp"

#include "metrics/encode.hpp"
#include "text/gzip.hpp"

namespace metrics {

HttpReply ServeMetrics(const Registry& registry, const ExpositionRequest& request) {
  HttpReply reply;
  {
    Gathered gathered = registry.Gather(request.context);
    if (!gathered.errors.empty()) {
      reply.status = 500;
      reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                       {"X-Content-Type-Options", "nosniff"}};
      reply.body =
          "An error has occurred while serving metrics:\n\n" + ErrorText(gathered.errors) + "\n";
      return reply;
    }
    const Format format = Negotiate(request.accept);
    reply.headers.emplace_back("Content-Type", ContentType(format));
    if (request.buffers != nullptr) reply.body = request.buffers->TakeLargest();
    Encode(format, gathered.families, reply.body);
  }  // the gathered samples are gone before compression needs its buffer
  std::string spent;
  if (GzipAccepted(request.acceptEncoding) &&
      text::GzipInPlace(reply.body, request.gzipCrew, &spent)) {
    reply.headers.emplace_back("Content-Encoding", "gzip");
  }
  if (request.buffers != nullptr) request.buffers->Give(std::move(spent));
  return reply;
}

}  // namespace metrics
