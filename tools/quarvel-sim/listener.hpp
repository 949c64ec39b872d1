#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

#include "io_pool.hpp"
#include "options.hpp"
#include "result.hpp"

namespace sim {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

// Accepts connections on one address and hands each socket, bound to the
// pool's next context, to `onAccept`. It keeps itself alive through its
// pending accept for as long as the pool runs.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  using AcceptFn = std::function<void(Tcp::socket)>;

  // Binds and listens; the accept loop starts with Start.
  static Result<std::shared_ptr<Listener>> Open(IoPool& pool, const Endpoint& endpoint,
                                                AcceptFn onAccept);

  // The bound address, with the port the system chose for port 0.
  Endpoint LocalEndpoint() const;
  void Start();

  Listener(IoPool& pool, AcceptFn onAccept)
      : pool_(pool), acceptor_(pool.First()), onAccept_(std::move(onAccept)) {}

 private:
  void DoAccept();

  IoPool& pool_;
  Tcp::acceptor acceptor_;
  AcceptFn onAccept_;
};

}  // namespace sim
