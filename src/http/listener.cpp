/*
 * Runs a loop with one accept outstanding: DoAccept starts it, OnAccept takes the outcome, and
 * Accepted either starts a session, closes the socket or deals with the error. The loop goes on
 * only if each outcome arranges the next accept, directly or through the retry timer. Pending
 * operations hold a shared pointer to the listener, so it must be owned by a shared_ptr before Run
 * is called.
 */
#include "http/listener.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>

#include "http/listen_address.hpp"
#include "http/session.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// Conditions that pass by themselves: retrying is better than giving up
// serving.
bool IsTemporary(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == asio::error::interrupted || ec == asio::error::try_again ||
         ec == asio::error::would_block || ec == asio::error::timed_out ||
         ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

// Whole seconds print as seconds, the rest as milliseconds: 1000 gives "1s", 640 gives "640ms".
std::string DurationText(std::chrono::milliseconds delay) {
  if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + "s";
  return std::to_string(delay.count()) + "ms";
}

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address().to_string();
  // Brackets keep the colons of an IPv6 address apart from the one before the port, as in
  // "[::1]:80".
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

}  // namespace

Listener::Listener(asio::io_context& context, asio::ip::tcp::acceptor acceptor,
                   ServerContext& server)
    : context_(context), acceptor_(std::move(acceptor)), server_(server), retry_(context) {
  // The address and port are read once here, so Port and the error texts never query the acceptor
  // again.
  beast::error_code ec;
  auto local = acceptor_.local_endpoint(ec);
  addressText_ = EndpointText(local);
  port_ = local.port();
}

void Listener::Run() {
  asio::dispatch(acceptor_.get_executor(),
                 beast::bind_front_handler(&Listener::DoAccept, shared_from_this()));
}

std::uint16_t Listener::Port() const { return port_; }

void Listener::DoAccept() {
  // Each accepted socket gets a strand of its own, so one connection's handlers never run
  // concurrently though several threads run the context.
  acceptor_.async_accept(asio::make_strand(context_),
                         beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
}

void Listener::OnAccept(beast::error_code ec, asio::ip::tcp::socket socket) {
  if (ec == asio::error::operation_aborted) return;
  // Stays true if Accepted throws, so an exception there does not end the loop.
  bool acceptNext = true;
  try {
    acceptNext = Accepted(ec, std::move(socket));
  } catch (...) {
  }
  if (acceptNext) AcceptNext();
}

void Listener::AcceptNext() noexcept {
  try {
    DoAccept();
    return;
  } catch (...) {
  }
  try {
    retry_.expires_after(std::chrono::milliseconds(5));
    retry_.async_wait([self = shared_from_this()](beast::error_code waitError) {
      // Goes back through AcceptNext rather than DoAccept, so another failure to start is caught
      // and retried too.
      if (!waitError) self->AcceptNext();
    });
  } catch (...) {
  }
}

bool Listener::Accepted(beast::error_code ec, asio::ip::tcp::socket socket) {
  if (ec && IsTemporary(ec)) {
    using namespace std::chrono_literals;
    // Doubles from 5ms up to a cap: 5, 10, 20 and so on to 640, then 1000 because 1280 exceeds 1s.
    delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
    server_.Note("http: Accept error: accept tcp " + addressText_ +
                 ": accept4: " + SystemMessage(ec) + "; retrying in " + DurationText(delay_));
    retry_.expires_after(delay_);
    retry_.async_wait([self = shared_from_this()](beast::error_code waitError) {
      if (!waitError) self->DoAccept();
    });
    return false;
  }
  if (ec) {
    server_.fatal("accept tcp " + addressText_ + ": accept4: " + SystemMessage(ec));
    return false;
  }
  // A successful accept resets the pause, so the next run of errors starts at 5ms again.
  delay_ = std::chrono::milliseconds(0);
  if (server_.connections.load() >= server_.options.maxConnections) {
    // Closed at once rather than left in the backlog: the client learns
    // straight away, and the listener keeps taking the connections it can.
    beast::error_code ignored;
    socket.close(ignored);
  } else {
    // Failing here would unwind the listener's only pending operation and
    // with it all serving; only this connection is given up instead.
    try {
      StartSession(std::move(socket), server_);
    } catch (const std::exception& e) {
      server_.Failure(std::string("http: connection dropped after a failure: ") + e.what());
    }
  }
  return true;
}

}  // namespace http::detail
