#include "routes.hpp"

#include <malloc.h>

#include <charconv>

namespace app {

namespace {

// Prometheus announces how long it will wait for this scrape; the exporter
// finishes its calls a little earlier so a partial answer still arrives.
std::optional<double> ScrapeTimeoutSeconds(const http::Request& request) {
  const auto header = request.headers.Get("X-Prometheus-Scrape-Timeout-Seconds");
  if (!header) return std::nullopt;
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0)) return std::nullopt;
  return seconds;
}

http::Response ServeExposition(const metrics::Registry& registry, const http::Request& request) {
  metrics::ExpositionRequest exposition;
  exposition.accept = request.headers.Get("Accept");
  exposition.acceptEncoding = request.headers.Get("Accept-Encoding");
  exposition.context.scrapeTimeoutSeconds = ScrapeTimeoutSeconds(request);
  metrics::HttpReply reply = metrics::ServeMetrics(registry, exposition);
  // A scrape of a large cluster holds tens of MiB of replies and samples for a
  // moment; hand them back to the system instead of keeping the peak for good.
  malloc_trim(0);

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

http::ServeMux Routes(const std::string& metricsPath, const metrics::Registry& registry) {
  http::ServeMux mux;
  mux.Handle(
      metricsPath,
      [&registry](const http::Request& request) { return ServeExposition(registry, request); },
      http::Dispatch::kBlocking);
  mux.Handle("/", [page = LandingPage(metricsPath)](const http::Request&) {
    http::Response response;
    response.body = page;
    return response;
  });
  return mux;
}

}  // namespace app
