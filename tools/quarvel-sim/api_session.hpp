#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "request_log.hpp"
#include "responder.hpp"

namespace sim {

// Serves the management API over TLS on one accepted connection, request
// after request while the client keeps it alive.
void StartApiSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                     Responder& responder, RequestLog& log);

}  // namespace sim
