#include "app/routes.hpp"

#include "http/query.hpp"
#include "metrics/exposition.hpp"
#include "text/quote.hpp"

namespace app {

namespace {

http::Response ToResponse(metrics::HttpReply reply) {
  http::Response response;
  response.status = reply.status;
  for (auto& [name, value] : reply.headers) response.headers.Add(std::move(name), std::move(value));
  response.body = std::move(reply.body);
  return response;
}

// Copies the header values into strings, so the result does not refer to the request and can be
// handed to another thread. An absent Accept or Accept-Encoding leaves its field at the default.
metrics::ExpositionRequest ExpositionFor(const http::Request& request, sys::ThreadPool* gzipPool) {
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
  return exposition;
}

// Adapts the server's callback to the reply type of the metrics code, which may call it later,
// after the handler has returned.
std::function<void(metrics::HttpReply)> Answer(http::Respond respond) {
  return [respond = std::move(respond)](metrics::HttpReply reply) {
    respond(ToResponse(std::move(reply)));
  };
}

http::Response BadProbe(std::string text) {
  http::Response response;
  response.status = 400;
  // Plain text with nosniff keeps a browser from reading the answer as HTML, since the text can
  // repeat the target from the request.
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.body = std::move(text) + "\n";
  return response;
}

void ServeProbe(const ProbeRoute& probe, sys::ThreadPool* gzipPool, const http::Request& request,
                http::Respond respond) {
  const std::optional<std::string> target = http::QueryValue(request.rawQuery, "target");
  if (!target || target->empty()) return respond(BadProbe("the target parameter is missing"));
  std::shared_ptr<const ClusterRegistry::Cluster> cluster = probe.clusters->Find(*target);
  if (!cluster) return respond(BadProbe("unknown target " + text::Quote(*target)));
  // The collector keeps its cluster alive until the probe is answered.
  std::shared_ptr<metrics::Collector> collector(cluster, cluster->exporter.get());
  metrics::StartServeCollector(std::move(collector), ExpositionFor(request, gzipPool),
                               Answer(std::move(respond)));
}

}  // namespace

std::string LandingPage(std::string_view metricsPath, std::string_view probePath) {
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
  page += "'>Metrics</a></p>";
  if (!probePath.empty()) {
    page += "<p>Probes: ";
    page += probePath;
    page += "?target=<i>name</i>, a cluster of the cluster file</p>";
  }
  page += "</body></html>";
  return page;
}

http::ServeMux Routes(const std::string& metricsPath, const metrics::Registry& registry,
                      sys::ThreadPool* gzipPool, std::string_view probePath) {
  http::ServeMux mux;
  mux.HandleAsync(metricsPath,
                  [&registry, gzipPool](const http::Request& request, http::Respond respond) {
                    metrics::StartServeMetrics(registry, ExpositionFor(request, gzipPool),
                                               Answer(std::move(respond)));
                  });
  mux.Handle("/", [page = LandingPage(metricsPath, probePath)](const http::Request&) {
    http::Response response;
    response.body = page;
    return response;
  });
  return mux;
}

void AddProbeRoute(http::ServeMux& mux, const ProbeRoute& probe, sys::ThreadPool* gzipPool) {
  // The route is captured by value, so the caller may pass a temporary; the clusters and threads
  // it points to are not copied.
  mux.HandleAsync(probe.path,
                  [probe, gzipPool](const http::Request& request, http::Respond respond) {
                    ServeProbe(probe, gzipPool, request, std::move(respond));
                  });
}

}  // namespace app
