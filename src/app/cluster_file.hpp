#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "sys/error.hpp"

namespace app {

// One cluster a probe may name as its target, as the cluster file gives it.
struct ClusterEntry {
  std::string name;  // the probe's target
  std::string host;
  std::string port;       // 1 to 65535 in decimal
  std::string tokenFile;  // holds the bearer token; empty: none sent
  bool tlsSkipVerify = false;
  std::string caFile;  // roots for this cluster alone; empty: the process-wide ones
  bool operator==(const ClusterEntry&) const = default;
};

// The largest cluster file read: thousands of clusters fit.
inline constexpr std::size_t kMaxClusterFileBytes = 4 << 20;

// The clusters of a file like
//
//   clusters:
//     - name: east
//       host: mgmt.east.example.net
//       port: 8443
//       bearer_token_file: east.token   # optional, relative to the file
//       tls_skip_verify: false          # optional
//       ca_file: east-ca.pem            # optional, relative to the file
//
// read from its text, relative paths taken from `path`'s directory. Unknown
// or repeated keys, a missing name, host or port, a port that is no number
// from 1 to 65535 and two clusters of one name are errors, which read like
// `cluster file /etc/x.yml: clusters[1].port: ...`. The token and CA files
// are not read here.
sys::Result<std::vector<ClusterEntry>> ParseClusterFile(std::string_view text,
                                                        const std::string& path);

}  // namespace app
