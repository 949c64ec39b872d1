// The program's routes through a real server: the metrics path, the landing
// page on every other path, and what the metrics handler hands on.
#include "app/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "loopback.hpp"
#include "metrics/metrics.hpp"

namespace {

using loopback::Client;
using loopback::RunningServer;

// One gauge whose value is the scrape timeout the gather was given (-1 for
// none), so a reply shows both that the exposition ran and what reached it.
class ProbeCollector : public metrics::Collector {
 public:
  void Describe(metrics::DescSink& sink) override { sink.Send(desc_); }
  // The timeout is optional in the context; a missing one becomes -1, which no real timeout would
  // be, so the reply tells "none" from a number.
  void Collect(metrics::MetricSink& sink, const metrics::GatherContext& context) override {
    sink.Send(metrics::MustNewConstMetric(desc_, context.scrapeTimeoutSeconds.value_or(-1), {}));
  }

 private:
  // Made once with the collector and used by both Describe and Collect, so what is announced and
  // what is delivered cannot differ.
  metrics::DescPtr desc_ = metrics::NewDesc("probe_timeout_seconds", "Timeout seen.", {});
};

// The full reply for one sample. The value is passed as text, since the exact formatting is part
// of what is compared: "-1" and "7.5", without padding.
std::string Exposition(const std::string& value) {
  return "# HELP probe_timeout_seconds Timeout seen.\n"
         "# TYPE probe_timeout_seconds gauge\n"
         "probe_timeout_seconds " +
         value + "\n";
}

class RoutesTest : public testing::Test {
 protected:
  RoutesTest() {
    // Register hands back a refusal only when it fails, and the text is read only in that case
    // because the message after EXPECT is evaluated on failure alone.
    auto refusal = registry_.Register(std::make_shared<ProbeCollector>());
    EXPECT_FALSE(refusal.has_value()) << refusal->text;
  }
  // The routes are given the fixture's registry. The tests keep the server in a local, so it is
  // gone before registry_ is destroyed.
  std::unique_ptr<RunningServer> Serve(const std::string& metricsPath) {
    return std::make_unique<RunningServer>(app::Routes(metricsPath, registry_));
  }

  metrics::Registry registry_;
};

TEST(LandingPage, NamesTheProgramAndVersionAndLinksTheMetricsPathAndTheProbes) {
  EXPECT_EQ(app::LandingPage("/metrics"),
            "<html><head><title>quarvel_exporter 1.0.0.dev</title></head><body>"
            "<h1>quarvel_exporter 1.0.0.dev</h1><p><a href='/metrics'>Metrics</a></p>"
            "</body></html>");
  EXPECT_EQ(app::LandingPage("/a'b"),
            "<html><head><title>quarvel_exporter 1.0.0.dev</title></head><body>"
            "<h1>quarvel_exporter 1.0.0.dev</h1><p><a href='/a'b'>Metrics</a></p>"
            "</body></html>");
  // With a cluster file, the probe path too.
  EXPECT_EQ(app::LandingPage("/metrics", "/probe"),
            "<html><head><title>quarvel_exporter 1.0.0.dev</title></head><body>"
            "<h1>quarvel_exporter 1.0.0.dev</h1><p><a href='/metrics'>Metrics</a></p>"
            "<p>Probes: /probe?target=<i>name</i>, a cluster of the cluster file</p>"
            "</body></html>");
}

// Paths are decoded before they are matched, so "/metr%69cs" is the metrics path, %69 being the
// letter i. Paths with doubled slashes or dot segments are sent to their clean form instead:
// "/a/../metrics?x=1" goes to "/metrics?x=1", with the query kept. A trailing slash makes a
// different path, which gets the landing page.
TEST_F(RoutesTest, ServesMetricsLandingPageAndRedirects) {
  const auto server = Serve("/metrics");
  const std::string metrics = Exposition("-1");
  const std::string landing = app::LandingPage("/metrics");
  struct Case {
    const char* method;
    const char* target;
    int status;
    // Points at one of the strings declared in this test, which have to outlive the loop.
    const std::string* body;  // expected body, or null to skip
    const char* location;     // expected Location, or null for none
  };
  const std::string moved = "<a href=\"/metrics\">Moved Permanently</a>.\n\n";
  // Stands for a reply whose body must be empty, unlike a null pointer, which leaves the body
  // unchecked. Redirects of POST and DELETE carry no body, while that of a GET carries the short
  // link text.
  const std::string empty;
  for (auto c :
       {Case{"GET", "/metrics", 200, &metrics, nullptr},
        Case{"POST", "/metrics", 200, &metrics, nullptr},
        Case{"GET", "/metrics?x=1", 200, &metrics, nullptr},
        Case{"GET", "/metr%69cs", 200, &metrics, nullptr},
        Case{"GET", "http://elsewhere:1/metrics?q", 200, &metrics, nullptr},
        Case{"GET", "/metrics/", 200, &landing, nullptr},
        Case{"GET", "/metrics.txt", 200, &landing, nullptr},
        Case{"GET", "/", 200, &landing, nullptr}, Case{"POST", "/", 200, &landing, nullptr},
        Case{"DELETE", "/", 200, &landing, nullptr},
        Case{"GET", "/anything", 200, &landing, nullptr},
        Case{"POST", "/anything", 200, &landing, nullptr},
        Case{"DELETE", "/anything", 200, &landing, nullptr},
        Case{"GET", "//metrics", 301, &moved, "/metrics"},
        Case{"POST", "//metrics", 301, &empty, "/metrics"},
        Case{"GET", "/a/../metrics?x=1", 301, nullptr, "/metrics?x=1"},
        Case{"DELETE", "/a/./b", 301, &empty, "/a/b"}}) {
    // A new client for each case, so no reply depends on the request before it.
    Client client(server->Port());
    auto reply = client.Request(c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, *c.body);
    }
    if (c.location != nullptr) {
      EXPECT_EQ(reply.headers["location"], c.location);
    } else {
      // Uses count, because looking the name up with brackets would insert an empty header.
      EXPECT_EQ(reply.headers.count("location"), 0u);
    }
    // Holds for redirects without a body too, where the header must read "0".
    EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
  }
}

// With the metrics at "/stats", the usual "/metrics" is a path like any other, and the page it
// gets links to "/stats".
TEST_F(RoutesTest, OtherMetricsPathLeavesMetricsToTheLandingPage) {
  const auto server = Serve("/stats");
  Client client(server->Port());
  EXPECT_EQ(client.Request("GET", "/stats").body, Exposition("-1"));
  auto landing = client.Request("GET", "/metrics");
  EXPECT_EQ(landing.body, app::LandingPage("/stats"));
  EXPECT_EQ(landing.headers["content-type"], "text/html; charset=utf-8");
}

TEST_F(RoutesTest, MetricsHandlerHandsOnTheScrapeHeaders) {
  const auto server = Serve("/metrics");
  Client client(server->Port());
  // The header's number travels through the handler into the gather context and comes back as the
  // gauge's value.
  auto timed = client.Request("GET", "/metrics", "X-Prometheus-Scrape-Timeout-Seconds: 7.5\r\n");
  EXPECT_EQ(timed.body, Exposition("7.5"));
  EXPECT_EQ(timed.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  // This request asked for no encoding, so the reply must come uncompressed.
  EXPECT_EQ(timed.headers.count("content-encoding"), 0u);

  auto zipped = client.Request("GET", "/metrics", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(zipped.headers["content-encoding"], "gzip");
  // Plain text again after a compressed reply, and -1 shows that the 7.5 of the first request was
  // not kept for later ones.
  EXPECT_EQ(client.Request("GET", "/metrics", "Accept-Encoding: identity\r\n").body,
            Exposition("-1"));
}

}  // namespace
