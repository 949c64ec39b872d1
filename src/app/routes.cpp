#include "app/routes.hpp"

#include <new>

#include "metrics/exposition.hpp"

namespace app {

namespace {

http::Response ToResponse(metrics::HttpReply reply) {
  http::Response response;
  response.status = reply.status;
  for (auto& [name, value] : reply.headers) response.headers.Add(std::move(name), std::move(value));
  response.body = std::move(reply.body);
  return response;
}

void ServeExposition(const metrics::Registry& registry, sys::ThreadPool* gzipPool,
                     const http::Request& request, http::Respond respond) {
  metrics::ExpositionRequest exposition;
  if (auto accept = request.headers.Get("Accept")) exposition.accept = std::string(*accept);
  if (auto encoding = request.headers.Get("Accept-Encoding")) {
    exposition.acceptEncoding = std::string(*encoding);
  }
  exposition.gzipPool = gzipPool;
  // Prometheus announces how long it will wait; the exporter's calls end a
  // little earlier so that a partial answer still arrives in time.
  exposition.context.scrapeTimeoutSeconds =
      metrics::ParseScrapeTimeout(request.headers.Get("X-Prometheus-Scrape-Timeout-Seconds"));
  metrics::StartServeMetrics(registry, std::move(exposition),
                             [respond = std::move(respond)](metrics::HttpReply reply) {
                               try {
                                 respond(ToResponse(std::move(reply)));
                               } catch (const std::bad_alloc&) {
                                 // Only this scrape fails.
                                 metrics::HttpReply failed;
                                 failed.status = 500;
                                 failed.headers = {{"Content-Type", "text/plain; charset=utf-8"},
                                                   {"X-Content-Type-Options", "nosniff"}};
                                 failed.body =
                                     "An error has occurred while serving metrics:\n\nout of "
                                     "memory\n";
                                 respond(ToResponse(std::move(failed)));
                               }
                             });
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
                      sys::ThreadPool* gzipPool) {
  http::ServeMux mux;
  mux.HandleAsync(metricsPath,
                  [&registry, gzipPool](const http::Request& request, http::Respond respond) {
                    ServeExposition(registry, gzipPool, request, std::move(respond));
                  });
  mux.Handle("/", [page = LandingPage(metricsPath)](const http::Request&) {
    http::Response response;
    response.body = page;
    return response;
  });
  return mux;
}

}  // namespace app
