#pragma once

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
  std::string port;
  std::string bearerToken;  // read from bearer_token_file; empty: none sent
  bool tlsSkipVerify = false;
  std::string caFile;  // roots for this cluster alone; empty: the process-wide ones
};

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
// Unknown or repeated keys, a missing name, host or port, and two clusters of
// one name are errors; so is a token file that cannot be read. The error
// reads like `cluster file /etc/x.yml: clusters[1].port: ...`.
sys::Result<std::vector<ClusterEntry>> ReadClusterFile(const std::string& path);

// The same for the file's text, with relative paths taken from `path`'s
// directory.
sys::Result<std::vector<ClusterEntry>> ParseClusterFile(std::string_view text,
                                                        const std::string& path);

}  // namespace app
