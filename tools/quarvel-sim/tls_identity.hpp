#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

namespace sim {

// What the HTTPS endpoint serves, as PEM text.
struct TlsIdentity {
  std::string certificateChain;  // server certificate first
  std::string privateKey;
  // The generated CA that clients trust; empty for a loaded identity.
  std::string caCertificate;
};

// A fresh CA and a server certificate it signs, for localhost, 127.0.0.1 and
// ::1, plus `extraHost` when it names another host or address.
Result<TlsIdentity> MakeTlsIdentity(std::string_view extraHost);

// An operator's own certificate chain and key.
Result<TlsIdentity> LoadTlsIdentity(const std::string& certFile, const std::string& keyFile);

// Writes through a temporary file and a rename, so a reader that waits for
// the file never sees half of it.
Result<bool> WriteFileAtomically(const std::string& path, std::string_view content);

}  // namespace sim
