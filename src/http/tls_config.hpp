#pragma once

#include <memory>
#include <string>
#include <variant>

#include <boost/asio/ssl/context.hpp>

#include "http/web_config.hpp"
#include "sys/error.hpp"

namespace http {

// Builds the server side of TLS from `tls`: the certificate with its chain and
// the private key (which must belong together), the protocol versions, cipher
// suites and groups, and client certificate checks per the client
// authentication type. Renegotiation and compression are off; ALPN picks
// HTTP/1.1 when the client offers it. Reads the files named in `tls` now.
// Errors name the configuration file `configPath` and the key, e.g.
// `web config /etc/x.yml: tls_server_config.key_file: does not match cert_file`.
//
// A stream made from the context keeps what it needs of it, but the context
// should outlive its streams all the same: hold the returned pointer for the
// connection's lifetime.
sys::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const TlsServerConfig& tls, const std::string& configPath);

}  // namespace http
