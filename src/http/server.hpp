#pragma once

#include <chrono>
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

// What one client may take of the server. Every bound holds from the first
// byte a client sends; none of them can be lifted to "unbounded" except the
// number of blocking requests.
struct ServerOptions {
  std::size_t ioThreads = 2;
  // Bytes of request line plus header fields; more is answered with 431 and
  // a close. One field cannot hold more than 64 KiB either way.
  std::size_t headerLimit = 64 << 10;
  // Request bodies are read and thrown away; a longer one is answered with 413.
  std::uint64_t bodyLimit = 1 << 20;
  // From a request's first byte to its last; a slower request ends its
  // connection without an answer.
  std::chrono::milliseconds requestTimeout = std::chrono::seconds(30);
  // A connection that waits this long for the first byte of a request is
  // closed. Longer than any usual scrape interval, so that a scraper's
  // connection survives between scrapes.
  std::chrono::milliseconds idleTimeout = std::chrono::minutes(10);
  // For the whole of one reply; a client that stops reading loses its
  // connection.
  std::chrono::milliseconds writeTimeout = std::chrono::minutes(2);
  // Connections open at once; one more is accepted and closed at once, so
  // that the listener never stalls.
  std::size_t maxConnections = 10'000;
  // Requests to asynchronous routes not answered yet, 0 for no bound; one
  // more is answered with 503 at once instead of waiting. Inline routes are
  // never held back. A request waiting for its answer holds no thread.
  std::size_t maxAsyncRequests = 0;
  // Bytes of answer bodies on their way to clients that have not taken them
  // yet, all connections together. An answer that would go beyond it gets
  // 503 at once in its place, and while it is reached a request to an
  // asynchronous route is refused with 503 before its handler runs; an answer
  // is never refused while no other is waiting, so one always goes out,
  // whatever its size. This bounds what slow readers hold of memory.
  std::size_t maxWaitingAnswerBytes = 128 << 20;
  // A connection the server ends shuts its sending side and then reads and
  // drops what the client still sends, for at most this long and this many
  // bytes, before it closes; so the client gets the answer sent last (a
  // refusal, say) instead of a reset. No thread waits meanwhile.
  std::chrono::milliseconds lingerTimeout = std::chrono::seconds(2);
  std::size_t lingerBytes = 1 << 20;
  // With TLS: from a connection's acceptance to the end of its handshake, and
  // again for the closing exchange.
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  // bcrypt checks of credentials not remembered yet that run at once (at
  // least one), on as many threads made when a web configuration is set;
  // one more is answered with 503 at once. Each takes a core for as long as
  // the hash's cost says, so this bounds what clients with wrong passwords
  // can take of the processor.
  std::size_t maxCredentialChecks = 4;
  // What a refusal for want of credentials calls the protected space:
  // `WWW-Authenticate: Basic realm="<realm>"`.
  std::string realm;
};

// An HTTP/1.1 server: keep-alive, pipelining, many connections on a few I/O
// threads, every connection bounded in size and time as ServerOptions says.
class WebConfigSource;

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

  // Serves every connection accepted from now on with the settings `source`
  // gives for it: TLS, Basic credentials on every path, extra headers. A
  // connection the source has no settings for is closed at once. Without a
  // source the server speaks plain HTTP to anyone. Set it before Run.
  void UseWebConfig(std::shared_ptr<WebConfigSource> source);

  // Bytes of answer bodies not taken by their clients yet.
  std::size_t WaitingAnswerBytes() const;

  // TLS handshakes completed so far.
  std::uint64_t TlsHandshakes() const;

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

  // Receives one line for each failure that was stopped from ending the
  // process: an exception that escaped the handling of a connection or of a
  // credentials check. Only that connection or that request failed. Set it
  // before Run.
  std::function<void(std::string_view)> onFailure;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
