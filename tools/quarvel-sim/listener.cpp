#include "listener.hpp"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <thread>

namespace sim {

Result<std::shared_ptr<Listener>> Listener::Open(IoPool& pool, const Endpoint& endpoint,
                                                 AcceptFn onAccept) {
  const std::string where = FormatEndpoint(endpoint);
  boost::system::error_code ec;
  Tcp::resolver resolver(pool.First());
  const auto results = resolver.resolve(endpoint.host, std::to_string(endpoint.port),
                                        Tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return sys::Error{
        fmt::format("cannot resolve {}: {}", where, ec ? ec.message() : "no address")};
  }
  auto listener = std::make_shared<Listener>(pool, std::move(onAccept));
  Tcp::acceptor& acceptor = listener->acceptor_;
  const Tcp::endpoint target = results.begin()->endpoint();
  if (acceptor.open(target.protocol(), ec); ec) {
    return sys::Error{fmt::format("cannot open a socket for {}: {}", where, ec.message())};
  }
  // A restarted simulator must get its fixed port back at once, even while
  // connections of the previous run linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(target, ec); ec) {
    return sys::Error{fmt::format("cannot listen on {}: {}", where, ec.message())};
  }
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return sys::Error{fmt::format("cannot listen on {}: {}", where, ec.message())};
  }
  return listener;
}

Endpoint Listener::LocalEndpoint() const {
  boost::system::error_code ec;
  const Tcp::endpoint local = acceptor_.local_endpoint(ec);
  return Endpoint{local.address().to_string(), local.port()};
}

void Listener::Start() { DoAccept(); }

void Listener::DoAccept() {
  acceptor_.async_accept(
      pool_.Next(), [self = shared_from_this()](boost::system::error_code ec, Tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
          // Replies leave as a header record and a body record; without this
          // the second waits for the client's delayed ACK, some 40 ms a reply.
          boost::system::error_code ignored;
          socket.set_option(Tcp::no_delay(true), ignored);
          self->onAccept_(std::move(socket));
        } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                   ec == asio::error::no_memory) {
          // Out of descriptors: give the running sessions a moment to finish
          // instead of spinning on accept.
          auto timer = std::make_shared<asio::steady_timer>(self->pool_.First(),
                                                            std::chrono::milliseconds(50));
          timer->async_wait([self, timer](boost::system::error_code) { self->DoAccept(); });
          return;
        }
        self->DoAccept();
      });
}

}  // namespace sim
