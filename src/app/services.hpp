#pragma once

#include <memory>
#include <variant>

#include "app/cluster_registry.hpp"
#include "app/options.hpp"
#include "collector/exporter.hpp"
#include "common/call_engine.hpp"
#include "common/client.hpp"
#include "config/config.hpp"
#include "http/serve_mux.hpp"
#include "http/web_config_source.hpp"
#include "metrics/metrics.hpp"
#include "sys/thread_pool.hpp"

namespace app {

// Everything that serves, made in the order of the members; once made, only
// the server is left to start. Lives as long as the process.
struct Services {
  // Of the metrics path's cluster; the exporter keeps a reference.
  config::Config config;
  // Null without -web.config.file.
  std::shared_ptr<http::WebConfigSource> webConfig;
  // Every thread that serves scrapes is made with these, before the first
  // scrape; see README "Threads".
  std::unique_ptr<common::CallEngine> engine;
  // The process-wide roots, read once for the metrics path's cluster and
  // every probe cluster without roots of its own alike; null when not needed
  // or not readable.
  std::shared_ptr<const common::TlsTrust> roots;
  std::unique_ptr<common::Client> client;
  // Threads that decode replies, then encode and compress the answers.
  // Scrapes waiting for their calls hold none of them.
  std::unique_ptr<sys::ThreadPool> scrapeThreads;
  std::unique_ptr<sys::ThreadPool> gzipThreads;
  std::shared_ptr<collector::Exporter> exporter;
  // Null without -config.file; shared with the signal watcher.
  std::shared_ptr<ClusterRegistry> clusters;
  metrics::Registry registry;
  http::ServeMux routes;
};

// Makes the services for `options`, starts the signal watcher and registers
// the exporter, which runs the first scrape. A reason to stop ends the
// process (Fatal); a refused registration gives exit status 2.
std::variant<std::unique_ptr<Services>, int> MakeServices(const RunOptions& options);

}  // namespace app
