#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster_model.hpp"
#include "fault.hpp"
#include "result.hpp"

namespace sim {

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

struct Options {
  Endpoint listen{"127.0.0.1", 9443};
  // Where the generated CA certificate is written; unused with --cert.
  std::string caFile = "quarvel-sim-ca.pem";
  std::string certFile;
  std::string keyFile;
  ClusterShape shape;
  bool isStatic = false;
  // Hand out TLS session tickets so that clients may resume sessions.
  bool sessionTickets = false;
  std::string token;
  std::vector<FaultRule> faults;
  Endpoint admin{"127.0.0.1", 0};
  unsigned threads = 0;  // 0: chosen from the machine
  bool help = false;
};

// HOST:PORT, with the host in brackets for an IPv6 address.
Result<Endpoint> ParseEndpoint(std::string_view text);
std::string FormatEndpoint(const Endpoint& endpoint);

// Accepts --name value and --name=value.
Result<Options> ParseOptions(std::span<const std::string_view> args);

std::string Usage();

}  // namespace sim
