/*
 * Builds the User-Agent text once and hands each call a client whose setupError is set whenever
 * its trust is null.
 */
#include "common/http_client.hpp"

namespace common {

const std::string& UserAgent() {
  static const std::string userAgent = "quarvel_exporter/" + std::string(kExporterVersion);
  return userAgent;
}

HTTPClient NewHTTPClient() {
  HTTPClient client;
  client.trust = TlsTrust::ForCalls(client.setupError);
  if (!client.trust && !client.setupError) client.setupError = sys::Error{"cannot set up TLS"};
  return client;
}

}  // namespace common
