#include "app/routes.hpp"

#include <new>

#include "sys/heap_keeper.hpp"

namespace app {

namespace {

// One metrics request as a burst of work for the heap keeper, however it ends.
class KeptBurst {
 public:
  explicit KeptBurst(sys::HeapKeeper* keeper) : keeper_(keeper) {
    if (keeper_ != nullptr) keeper_->Begin();
  }
  ~KeptBurst() {
    if (keeper_ != nullptr) keeper_->End();
  }
  KeptBurst(const KeptBurst&) = delete;
  KeptBurst& operator=(const KeptBurst&) = delete;

 private:
  sys::HeapKeeper* keeper_;
};

http::Response ServeExposition(const metrics::Registry& registry, const ScrapeResources& resources,
                               const http::Request& request) {
  const KeptBurst burst(resources.heapKeeper);
  metrics::ExpositionRequest exposition;
  exposition.accept = request.headers.Get("Accept");
  exposition.acceptEncoding = request.headers.Get("Accept-Encoding");
  exposition.gzipCrew = resources.gzipCrew;
  exposition.buffers = resources.buffers;
  // Prometheus announces how long it will wait; the exporter's calls end a
  // little earlier so that a partial answer still arrives in time.
  exposition.context.scrapeTimeoutSeconds =
      metrics::ParseScrapeTimeout(request.headers.Get("X-Prometheus-Scrape-Timeout-Seconds"));
  metrics::HttpReply reply;
  try {
    reply = metrics::ServeMetrics(registry, exposition);
  } catch (const std::bad_alloc&) {
    // Only this scrape fails; what it held is handed back below.
    reply = metrics::HttpReply{};
    reply.status = 500;
    reply.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                     {"X-Content-Type-Options", "nosniff"}};
    reply.body = "An error has occurred while serving metrics:\n\nout of memory\n";
  }

  http::Response response;
  response.status = reply.status;
  for (auto& [name, value] : reply.headers) response.headers.Add(std::move(name), std::move(value));
  response.body = std::move(reply.body);
  return response;
}

}  // namespace

std::string LandingPage(std::string_view metricsPath) {
  std::string page;
  page += "<html><head><title>";
  page += kExporterName;
  page += ' ';
  page += kVersion;
  page += "</title></head><body><h1>";
  page += kExporterName;
  page += ' ';
  page += kVersion;
  page += "</h1><p><a href='";
  page += metricsPath;
  page += "'>Metrics</a></p></body></html>";
  return page;
}

http::ServeMux Routes(const std::string& metricsPath, const metrics::Registry& registry,
                      ScrapeResources resources) {
  http::ServeMux mux;
  mux.Handle(
      metricsPath,
      [&registry, resources](const http::Request& request) {
        return ServeExposition(registry, resources, request);
      },
      http::Dispatch::kBlocking);
  mux.Handle("/", [page = LandingPage(metricsPath)](const http::Request&) {
    http::Response response;
    response.body = page;
    return response;
  });
  return mux;
}

}  // namespace app
