#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "options.hpp"
#include "result.hpp"

namespace sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Accepts connections on one address and hands each socket to `onAccept`.
// It keeps itself alive through its pending accept for as long as the
// io_context runs.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using AcceptFn = std::function<void(tcp::socket)>;

  // Binds and listens; the accept loop starts with the io_context.
  static Result<std::shared_ptr<Listener>> Open(asio::io_context& ioc, const Endpoint& endpoint,
                                                AcceptFn onAccept);

  // The bound address, with the port the system chose for port 0.
  Endpoint LocalEndpoint() const;
  void Start();

  Listener(asio::io_context& ioc, AcceptFn onAccept)
      : ioc_(ioc), acceptor_(ioc), onAccept_(std::move(onAccept)) {}

 private:
  void DoAccept();

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  AcceptFn onAccept_;
};

}  // namespace sim
