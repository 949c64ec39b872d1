#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

namespace http::detail {

// Where to listen, from an address in "host:port" form.
struct ListenTarget {
  // Tried in order until one can be opened; the first is preferred.
  std::vector<boost::asio::ip::tcp::endpoint> endpoints;
  // True when the socket should accept IPv4 as well as IPv6.
  bool dualStack = false;
  // The address as error texts name it: the resolved host (empty for the
  // wildcard) and the numeric port, e.g. ":9601" or "127.0.0.1:80".
  std::string text;
};

// Splits, resolves and validates `address`; errors read like
// "listen tcp: address abc: missing port in address".
sys::Result<ListenTarget> ResolveListenAddress(std::string_view address);

// Opens, binds and listens with `target`; errors read like
// "listen tcp :9601: bind: address already in use".
sys::MaybeError OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const ListenTarget& target);

// The system's message for `ec` with a lower-case first letter, to follow a
// colon in an error text.
std::string SystemMessage(const boost::system::error_code& ec);

}  // namespace http::detail
