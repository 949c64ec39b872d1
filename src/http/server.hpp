#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/serve_mux.hpp"
#include "sys/error.hpp"

namespace http {

struct ServerOptions {
  std::size_t ioThreads = 2;
  // Bytes of request line plus header fields; more is answered with 431.
  std::size_t headerLimit = 1 << 20;
  // Request bodies are read and thrown away; a longer one is answered with 413.
  std::uint64_t bodyLimit = 1 << 20;
};

// An HTTP/1.1 server: keep-alive, pipelining, any number of connections on a
// few I/O threads, no read, write or idle time limits.
class Server {
 public:
  explicit Server(ServeMux mux, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on `address` ("host:port", "[v6]:port", ":port", port a
  // number or a service name such as "http"; empty means ":80"). An empty or
  // unspecified host listens on all interfaces, IPv6 and IPv4 alike. Also
  // raises this process's open-file limit to its hard limit, since each
  // connection holds a descriptor.
  sys::MaybeError Listen(std::string_view address);

  // The port actually bound, useful after listening on port 0.
  std::uint16_t LocalPort() const;

  // Serves until the listener fails for good, returning that failure's text,
  // or until Shutdown, returning empty text. Runs I/O on the calling thread
  // too.
  std::string Run();

  // Stops serving; safe from any thread. Run returns soon afterwards.
  void Shutdown();

  // Receives the server's own diagnostic notes (for example accept failures
  // that are retried). Set it before Run.
  std::function<void(std::string_view)> onNote;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
