#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <span>

#include "cluster_state.hpp"

namespace sim {

// Serves the plain-HTTP admin API on one accepted connection: faults set and
// cleared at run time, and the list of API requests received, of every
// cluster. /faults and /requests address the first cluster; a query
// ?cluster=I addresses cluster I. `clusters` outlives every session.
void StartAdminSession(boost::asio::ip::tcp::socket socket,
                       std::span<const std::unique_ptr<ClusterState>> clusters);

}  // namespace sim
