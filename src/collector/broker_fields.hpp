#pragma once

#include <tuple>

#include "json/json.hpp"

namespace collector {

// The eight keys with which the cluster lookup and the broker lookup both
// describe one broker, in their declared order. Either record names its
// members after them.
template <class R>
constexpr auto BrokerFields() {
  return std::tuple{json::Field("condition", &R::Condition),
                    json::Field("ipv4", &R::Ipv4),
                    json::Field("ipv6", &R::Ipv6),
                    json::Field("port", &R::Port),
                    json::Field("brokerId", &R::BrokerId),
                    json::Field("brokerName", &R::BrokerName),
                    json::Field("lastConnTime", &R::LastConnTime),
                    json::Field("isproxy", &R::Isproxy)};
}

}  // namespace collector
