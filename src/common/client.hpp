#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/call_engine.hpp"
#include "common/request.hpp"
#include "common/tls_trust.hpp"
#include "sys/error.hpp"

namespace common {

// The exporter's version, sent in the User-Agent of every management API call;
// the build hands it in from the one place it is set.
inline constexpr std::string_view kExporterVersion = QE_VERSION;

// "quarvel_exporter/<version>".
const std::string& UserAgent();

// Initialises the TLS library for the whole process. Call it once from main
// before any other thread exists; later calls do nothing.
void GlobalInit();

struct ClientSettings {
  std::string Host;
  std::string Port;
  std::string BearerToken;     // empty: no Authorization header is sent
  bool TLSSkipVerify = false;  // on: the API's certificate is not verified
  // The roots to verify against, shared with other clients (each keeps its
  // own sessions); none: the process-wide ones, read when the client is made.
  std::shared_ptr<const TlsTrust> roots;
};

// Everything the calls to one management API share, fixed when it is made:
// the address, checked once; the bearer token; whether certificates are
// verified; the trusted roots, read once; the resumable TLS sessions; and the
// engine the calls run on. Calls only read it, from any thread.
class Client {
 public:
  Client(CallEngine& engine, const ClientSettings& settings);

  const std::string BearerToken;
  const bool TLSSkipVerify;

  // The POST request for `path` with the given body bytes. Fails when the
  // address does not make a valid URL; the error reads like `parse "<url>":
  // invalid port ":abc" after host`.
  sys::MaybeError NewRequest(std::string_view path, std::string_view body, Request& out) const;
  // Why a request, though built, cannot be sent: the URL names no host, or
  // TLS could not be set up.
  const sys::MaybeError& SendError() const noexcept { return sendError_; }

  CallEngine& Engine() const noexcept { return engine_; }
  // Null when TLS could not be set up; SendError says why.
  const std::shared_ptr<const TlsTrust>& Trust() const noexcept { return trust_; }

 private:
  CallEngine& engine_;
  const std::string apiAddress_;
  sys::MaybeError addressError_;  // why "https://" + apiAddress_ is no valid URL
  Target origin_;                 // where it leads, when it is one
  sys::MaybeError sendError_;
  std::shared_ptr<const TlsTrust> trust_;
};

}  // namespace common
