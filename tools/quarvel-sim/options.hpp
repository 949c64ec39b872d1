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

// The most clusters one simulator serves.
inline constexpr unsigned kMaxClusters = 64;

// A fault rule given for one cluster, numbered from 1.
struct ClusterFault {
  unsigned cluster = 1;
  FaultRule rule;
};

struct ClusterToken {
  unsigned cluster = 1;
  std::string token;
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
  // --fault: rules for the first cluster.
  std::vector<FaultRule> faults;
  // Clusters served, each on an API address of its own.
  unsigned clusters = 1;
  // --cluster-fault and --cluster-token, in command-line order.
  std::vector<ClusterFault> clusterFaults;
  std::vector<ClusterToken> clusterTokens;
  Endpoint admin{"127.0.0.1", 0};
  unsigned threads = 0;  // 0: chosen from the machine
  bool help = false;
};

// HOST:PORT, with the host in brackets for an IPv6 address.
Result<Endpoint> ParseEndpoint(std::string_view text);
std::string FormatEndpoint(const Endpoint& endpoint);

// Accepts --name value and --name=value.
Result<Options> ParseOptions(std::span<const std::string_view> args);

// The API address of cluster `cluster` (from 1): --listen for the first; for
// the others port 0 again when --listen asks for port 0, otherwise the ports
// after --listen's, one per cluster.
Endpoint ClusterListen(const Options& options, unsigned cluster);

// The bearer token cluster `cluster` requires: its last --cluster-token,
// else --token. Empty when it requires none.
std::string ClusterTokenOf(const Options& options, unsigned cluster);

// The fault rules cluster `cluster` starts with, in the order they apply:
// for the first cluster the --fault rules, then the --cluster-fault rules
// that name it.
std::vector<FaultRule> ClusterFaultsOf(const Options& options, unsigned cluster);

std::string Usage();

}  // namespace sim
