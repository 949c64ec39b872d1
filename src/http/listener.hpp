#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "http/server_context.hpp"

namespace http::detail {

// Accepts connections and starts a session for each. Accept failures that
// pass (out of descriptors, for example) are noted and retried after a
// growing pause; any other ends serving through the context's fatal hook.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(boost::asio::io_context& context, boost::asio::ip::tcp::acceptor acceptor,
           ServerContext& server);
  void Run();
  std::uint16_t Port() const;

 private:
  void DoAccept();
  void OnAccept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  // OnAccept's work; false when it has already arranged the next accept.
  bool Accepted(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  // The pending accept is all that keeps serving going: one that cannot be
  // started for want of memory is tried again shortly.
  void AcceptNext() noexcept;

  boost::asio::io_context& context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  ServerContext& server_;
  boost::asio::steady_timer retry_;
  std::chrono::milliseconds delay_{0};
  std::string addressText_;
  std::uint16_t port_ = 0;
};

}  // namespace http::detail
