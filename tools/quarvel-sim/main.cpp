// quarvel-sim: a stand-in for a Quarvel cluster's HTTPS management API, for
// demos, end-to-end tests and benchmarks of the exporter.
#include <fmt/format.h>

#include <openssl/ssl.h>
#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "admin_session.hpp"
#include "api_session.hpp"
#include "cluster_state.hpp"
#include "io_pool.hpp"
#include "listener.hpp"
#include "options.hpp"
#include "tls_identity.hpp"

namespace {

namespace asio = boost::asio;

int Fail(std::string_view message) {
  fmt::print(stderr, "quarvel-sim: {}\n", message);
  return 1;
}

sim::Result<bool> ConfigureTls(asio::ssl::context& tls, const sim::TlsIdentity& identity,
                               bool sessionTickets) {
  boost::system::error_code ec;
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                      asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                      asio::ssl::context::no_tlsv1_1,
                  ec);
  if (!ec) {
    tls.use_certificate_chain(
        asio::buffer(identity.certificateChain.data(), identity.certificateChain.size()), ec);
  }
  if (!ec) {
    tls.use_private_key(asio::buffer(identity.privateKey.data(), identity.privateKey.size()),
                        asio::ssl::context::pem, ec);
  }
  if (ec) return sys::Error{fmt::format("TLS set-up failed: {}", ec.message())};
  // Every call opens a fresh connection. Without tickets each one is a full
  // handshake; with them a client that keeps its sessions may resume. The
  // server-side session cache stays off either way: tickets carry the state.
  SSL_CTX_set_session_cache_mode(tls.native_handle(), SSL_SESS_CACHE_OFF);
  if (!sessionTickets) SSL_CTX_set_num_tickets(tls.native_handle(), 0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  sim::Result<sim::Options> parsed = sim::ParseOptions(args);
  if (!parsed) {
    fmt::print(stderr, "quarvel-sim: {}\nRun quarvel-sim --help for the options.\n",
               parsed.Error().text);
    return 2;
  }
  sim::Options& options = *parsed;
  if (options.help) {
    fmt::print("{}", sim::Usage());
    return 0;
  }
  // A client that goes away must not end the process; Asio reports it as an
  // error on the socket instead.
  std::signal(SIGPIPE, SIG_IGN);

  const bool ownIdentity = !options.certFile.empty();
  sim::Result<sim::TlsIdentity> identity =
      ownIdentity ? sim::LoadTlsIdentity(options.certFile, options.keyFile)
                  : sim::MakeTlsIdentity(options.listen.host);
  if (!identity) return Fail(identity.Error().text);
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (auto configured = ConfigureTls(tls, *identity, options.sessionTickets); !configured) {
    return Fail(configured.Error().text);
  }
  if (!ownIdentity) {
    if (auto written = sim::WriteFileAtomically(options.caFile, identity->caCertificate);
        !written) {
      return Fail(written.Error().text);
    }
  }

  // Cluster I serves variant --variant + I - 1 under names of its own; the
  // first is exactly what a single-cluster simulator serves.
  std::vector<std::unique_ptr<sim::ClusterState>> clusters;
  for (unsigned number = 1; number <= options.clusters; ++number) {
    sim::ClusterShape shape = options.shape;
    shape.variant += number - 1;
    shape.cluster = number;
    auto cluster = std::make_unique<sim::ClusterState>(
        number, options.clusters == 1 ? std::string() : fmt::format("cluster {}: ", number),
        sim::ClusterModel(shape), options.isStatic, sim::ClusterTokenOf(options, number));
    for (sim::FaultRule& rule : sim::ClusterFaultsOf(options, number)) {
      cluster->faults.Set(std::move(rule));
    }
    clusters.push_back(std::move(cluster));
  }

  const unsigned threads = options.threads != 0
                               ? options.threads
                               : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  sim::IoPool pool(threads);

  std::vector<std::shared_ptr<sim::Listener>> apis;
  for (const std::unique_ptr<sim::ClusterState>& cluster : clusters) {
    auto api = sim::Listener::Open(pool, sim::ClusterListen(options, cluster->number),
                                   [&tls, &state = *cluster](asio::ip::tcp::socket socket) {
                                     sim::StartApiSession(std::move(socket), tls, state);
                                   });
    if (!api) return Fail(api.Error().text);
    apis.push_back(std::move(*api));
  }
  auto admin = sim::Listener::Open(pool, options.admin, [&](asio::ip::tcp::socket socket) {
    sim::StartAdminSession(std::move(socket), clusters);
  });
  if (!admin) return Fail(admin.Error().text);

  asio::signal_set signals(pool.First(), SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { pool.Stop(); });

  for (const std::shared_ptr<sim::Listener>& api : apis) api->Start();
  (*admin)->Start();
  // "admin on" comes last: a reader that waits for it has every address.
  std::string ready =
      fmt::format("listening on {}\n", sim::FormatEndpoint(apis[0]->LocalEndpoint()));
  if (clusters.size() > 1) {
    for (std::size_t i = 0; i < apis.size(); ++i) {
      ready += fmt::format("cluster {} listening on {}\n", i + 1,
                           sim::FormatEndpoint(apis[i]->LocalEndpoint()));
    }
  }
  ready += fmt::format("admin on {}\n", sim::FormatEndpoint((*admin)->LocalEndpoint()));
  fmt::print("{}", ready);
  std::fflush(stdout);

  pool.Run();
  return 0;
}
