#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "cluster_state.hpp"

namespace sim {

// Serves the management API of `cluster` over TLS on one accepted
// connection, request after request while the client keeps it alive.
void StartApiSession(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls,
                     ClusterState& cluster);

}  // namespace sim
