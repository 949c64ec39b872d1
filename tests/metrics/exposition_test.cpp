/*
 * Checks complete metrics replies, from the Accept and Accept-Encoding headers to status, headers
 * and body. Serve puts the samples into a registry of its own and runs one ServeMetrics call, so
 * two calls with equal samples can be compared byte for byte. The gzip test relies on this: it
 * unpacks one reply and expects the body of another that was sent plain.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>

#include "fixture.hpp"

namespace metrics {
namespace {

using testing::G;
using testing::Serve;

std::string Gunzip(const std::string& gz) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // The whole output room must exist before the call, as libdeflate does not grow it. A body that
  // unpacks to more than 1 MiB would fail the result check below.
  std::string out(1 << 20, '\0');
  std::size_t size = 0;
  const auto result =
      libdeflate_gzip_decompress(d, gz.data(), gz.size(), out.data(), out.size(), &size);
  libdeflate_free_decompressor(d);
  EXPECT_EQ(result, LIBDEFLATE_SUCCESS);
  out.resize(size);
  return out;
}

std::vector<Sample> Samples() {
  const DescPtr desc = NewDesc("ns_m", "Gauge metric with m", {"k"});
  std::vector<Sample> samples;
  // Samples go out in numeric order but are served in the order of the label text, which puts v10
  // right after v1.
  for (int i = 0; i < 200; ++i) samples.push_back(G(desc, i, {"v" + std::to_string(i)}));
  return samples;
}

TEST(ServeMetrics, HeadersAndBodyPerFormat) {
  // Asking for OpenMetrics still yields the plain text format, as the Content-Type shows.
  const HttpReply text = Serve(Samples(), {.accept = "application/openmetrics-text"});
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/plain; version=0.0.4; charset=utf-8"}}));
  EXPECT_TRUE(
      text.body.starts_with("# HELP ns_m Gauge metric with m\n# TYPE ns_m gauge\n"
                            "ns_m{k=\"v0\"} 0\nns_m{k=\"v1\"} 1\nns_m{k=\"v10\"} 10\n"));

  const HttpReply proto = Serve(Samples(), {.accept = "application/vnd.google.protobuf;"
                                                      "proto=io.prometheus.client.MetricFamily;"
                                                      "encoding=compact-text"});
  EXPECT_EQ(proto.headers[0].second,
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text");
  EXPECT_TRUE(proto.body.starts_with("name:\"ns_m\" help:\"Gauge metric with m\" type:GAUGE "));
}

TEST(ServeMetrics, GzipWhenAskedFor) {
  const std::string plain = Serve(Samples()).body;
  const HttpReply gzipped = Serve(Samples(), {.acceptEncoding = "deflate, gzip"});
  EXPECT_EQ(gzipped.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "text/plain; version=0.0.4; charset=utf-8"},
                                 {"Content-Encoding", "gzip"}}));
  EXPECT_LT(gzipped.body.size(), plain.size());
  EXPECT_EQ(Gunzip(gzipped.body), plain);

  // The coding name is matched by case, so "GZIP" gets the plain body and no Content-Encoding
  // header.
  const HttpReply upper = Serve(Samples(), {.acceptEncoding = "GZIP"});
  EXPECT_EQ(upper.headers.size(), 1u);
  EXPECT_EQ(upper.body, plain);
}

TEST(ServeMetrics, EmptyRegistry) {
  Registry registry;
  // A registry without collectors still answers 200, and its empty body is still packed as a valid
  // gzip stream.
  const HttpReply reply = ServeMetrics(registry, {.acceptEncoding = "gzip"});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Gunzip(reply.body), "");
}

}  // namespace
}  // namespace metrics
