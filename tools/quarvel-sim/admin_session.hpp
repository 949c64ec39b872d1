#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "fault.hpp"
#include "request_log.hpp"

namespace sim {

// Serves the plain-HTTP admin API on one accepted connection: faults set and
// cleared at run time, and the list of API requests received.
void StartAdminSession(boost::asio::ip::tcp::socket socket, FaultTable& faults, RequestLog& log);

}  // namespace sim
