// quarvel-sim: a stand-in for a Quarvel cluster's HTTPS management API, for
// demos, end-to-end tests and benchmarks of the exporter.
#include <fmt/format.h>

#include <openssl/ssl.h>
#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "admin_session.hpp"
#include "api_session.hpp"
#include "io_pool.hpp"
#include "listener.hpp"
#include "options.hpp"
#include "request_log.hpp"
#include "responder.hpp"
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
               parsed.error().text);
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
  if (!identity) return Fail(identity.error().text);
  asio::ssl::context tls(asio::ssl::context::tls_server);
  if (auto configured = ConfigureTls(tls, *identity, options.sessionTickets); !configured) {
    return Fail(configured.error().text);
  }
  if (!ownIdentity) {
    if (auto written = sim::WriteFileAtomically(options.caFile, identity->caCertificate);
        !written) {
      return Fail(written.error().text);
    }
  }

  sim::FaultTable faults;
  for (sim::FaultRule& rule : options.faults) faults.Set(std::move(rule));
  sim::RequestLog requestLog;
  sim::Responder responder(sim::ClusterModel(options.shape), options.isStatic, options.token,
                           faults);

  const unsigned threads = options.threads != 0
                               ? options.threads
                               : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  sim::IoPool pool(threads);

  auto api = sim::Listener::Open(pool, options.listen, [&](asio::ip::tcp::socket socket) {
    sim::StartApiSession(std::move(socket), tls, responder, requestLog);
  });
  if (!api) return Fail(api.error().text);
  auto admin = sim::Listener::Open(pool, options.admin, [&](asio::ip::tcp::socket socket) {
    sim::StartAdminSession(std::move(socket), faults, requestLog);
  });
  if (!admin) return Fail(admin.error().text);

  asio::signal_set signals(pool.First(), SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { pool.Stop(); });

  (*api)->Start();
  (*admin)->Start();
  fmt::print("listening on {}\nadmin on {}\n", sim::FormatEndpoint((*api)->LocalEndpoint()),
             sim::FormatEndpoint((*admin)->LocalEndpoint()));
  std::fflush(stdout);

  pool.Run();
  return 0;
}
