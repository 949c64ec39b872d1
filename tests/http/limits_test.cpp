// What a hostile or careless client can do to the server, through real
// sockets: each case checks the answer and that the server still serves.
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "loopback.hpp"

namespace {

using namespace loopback;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Short time limits so that a case runs out of them in well under a second.
http::ServerOptions shortLimits() {
  http::ServerOptions options;
  options.requestTimeout = 400ms;
  options.idleTimeout = 300ms;
  return options;
}

// A request whose header, final blank line included, is exactly `total` bytes.
std::string requestOfHeaderSize(std::size_t total) {
  std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  return head + std::string(total - head.size() - end.size(), 'f') + end;
}

std::string manyHeaders(int count, const std::string& field) {
  std::string request = "GET / HTTP/1.1\r\nHost: t\r\n";
  for (int i = 0; i < count; ++i) request += field;
  return request + "\r\n";
}

void expectStillServes(RunningServer& server) {
  Client client(server.Port());
  EXPECT_EQ(client.Request("GET", "/").body, kLanding);
}

// What the client gets: answers with these statuses, then, when `closed`,
// the server's end of the connection.
struct Outcome {
  std::vector<int> statuses;
  bool closed = false;
};

struct HostileCase {
  const char* name;
  std::function<void(Client&)> send;
  Outcome expected;
};

void trickle(Client& client, const std::string& head, int limit) {
  client.Send(head);
  // One byte at a time, well apart, until the server gives up on the
  // request; `limit` bytes are far more than the time limit allows.
  for (int i = 0; i < limit; ++i) {
    if (client.Readable(100ms)) return;
    if (!client.TrySend("x")) return;
  }
}

TEST(ServerHostileRequests, AnsweredOrDroppedAndTheServerGoesOn) {
  RunningServer server(echoMux("/metrics"), shortLimits());
  std::string pipelined;
  for (int i = 0; i < 100; ++i) {
    pipelined += i % 2 == 0 ? "GET /metrics?" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n"
                            : "GET / HTTP/1.1\r\nHost: t\r\n\r\n";
  }
  const HostileCase cases[] = {
      {"field value of 70 KB",
       [](Client& c) { c.SendRequest("GET", "/", "X-Big: " + std::string(70'000, 'v') + "\r\n"); },
       {{431}, true}},
      {"header of exactly 64 KiB",
       [](Client& c) { c.Send(requestOfHeaderSize(64 << 10)); },
       {{200}, false}},
      {"header of 64 KiB + 1",
       [](Client& c) { c.Send(requestOfHeaderSize((64 << 10) + 1)); },
       {{431}, true}},
      {"10,000 header fields",
       [](Client& c) { c.Send(manyHeaders(10'000, "X-Field-Name: value\r\n")); },
       {{431}, true}},
      {"10,000 tiny header fields within the size limit",
       [](Client& c) { c.Send(manyHeaders(10'000, "a:\r\n")); },
       {{200}, false}},
      {"header sent one byte at a time past the request time limit",
       [](Client& c) { trickle(c, "GET / HTTP/1.1\r\nHost: t\r\nX-Slow: ", 100); },
       {{}, true}},
      {"connection idle past the idle limit after an answer",
       [](Client& c) {
         c.SendRequest("GET", "/");
         EXPECT_EQ(c.Read().status, 200);
         c.Readable(2s);
       },
       {{}, true}},
      {"connection that never sends a byte", [](Client& c) { c.Readable(2s); }, {{}, true}},
      {"bad chunked encoding",
       [](Client& c) {
         c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n");
       },
       {{400}, true}},
      {"NUL in the request line",
       [](Client& c) { c.Send("GET /a\0b HTTP/1.1\r\nHost: t\r\n\r\n"s); },
       {{400}, true}},
      {"Content-Length: -1",
       [](Client& c) { c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n"); },
       {{400}, true}},
      {"100 pipelined requests",
       [&](Client& c) { c.Send(pipelined); },
       {std::vector<int>(100, 200), false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Client client(server.Port());
      c.send(client);
      for (int status : c.expected.statuses) {
        auto reply = client.Read();
        EXPECT_EQ(reply.status, status);
        if (status >= 400) {
          EXPECT_EQ(reply.headers["connection"], "close");
        }
      }
      if (c.expected.closed) {
        EXPECT_TRUE(client.PeerClosed());
      } else {
        EXPECT_EQ(client.Request("GET", "/").body, kLanding);
      }
    }
    expectStillServes(server);
  }
  EXPECT_TRUE(server.Failures().empty());
}

// A refused HEAD gets its status and headers and nothing after them, whether
// the refusal came before its header was parsed or after.
TEST(ServerHostileRequests, RefusedHeadGetsNoBody) {
  RunningServer server(echoMux("/metrics"), shortLimits());
  const auto oversized = [](const std::string& method) {
    std::string request = requestOfHeaderSize((64 << 10) + 1);
    return method + request.substr(request.find(' '));
  };
  const struct {
    const char* name;
    std::string request;
    int status;
    bool body;
  } cases[] = {
      {"GET with a header over the limit", oversized("GET"), 431, true},
      {"HEAD with a header over the limit", oversized("HEAD"), 431, false},
      // The parser refuses an empty line first; its client still waits for
      // no body.
      {"HEAD after an empty line", "\r\n" + oversized("HEAD"), 400, false},
      {"HEAD with NUL in the request line", "HEAD /a\0b HTTP/1.1\r\nHost: t\r\n\r\n"s, 400, false},
      {"HEAD with a target of no known form", "HEAD a:b HTTP/1.1\r\nHost: t\r\n\r\n", 400, false},
      {"HEAD with a bad chunked body",
       "HEAD / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.Port());
    client.Send(c.request);
    const std::string raw = client.ReadUntilClosed();
    const std::size_t end = raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(9, 3), std::to_string(c.status));
    EXPECT_EQ(raw.size() > end + 4, c.body) << raw.substr(end + 4);
  }
  expectStillServes(server);
}

// A client that goes on sending a header far over the limit after the
// server refused it still gets the refusal, every time: the server reads and
// drops the rest before it closes, so no reset overtakes the answer.
TEST(ServerHostileRequests, RefusalReachesAClientStillSending) {
  auto options = shortLimits();
  // Each client closes soon after its answer, which ends the server's
  // reading; the allowance is only there for a busy machine.
  options.lingerTimeout = 30s;
  RunningServer server(echoMux("/metrics"), options);
  const std::string piece(16 << 10, 'f');
  constexpr int kTries = 200;
  int refused = 0;
  int writesFailed = 0;
  for (int i = 0; i < kTries; ++i) {
    Client client(server.Port());
    client.LimitSendBuffer(16 << 10);
    bool taken = client.TrySend("GET / HTTP/1.1\r\nHost: t\r\nX-Fill: ");
    for (std::size_t sent = 0; taken && sent < (200u << 10); sent += piece.size()) {
      taken = client.TrySend(piece);
    }
    if (!taken) ++writesFailed;
    const std::string raw = client.ReadUntilClosed();
    if (raw.starts_with("HTTP/1.1 431 ")) ++refused;
  }
  EXPECT_EQ(refused, kTries);
  EXPECT_EQ(writesFailed, 0);
  std::cout << "431 read: " << refused << " of " << kTries << "; a write failed: " << writesFailed
            << "\n";
  expectStillServes(server);
}

// The fields container cannot hold a field of more than 64 KiB. With the
// header limit raised past that, the parser's failure escapes the
// connection's handlers; the server drops that connection and goes on.
TEST(ServerLastResort, FailureOnAnIoThreadDropsOnlyThatConnection) {
  http::ServerOptions options;
  options.headerLimit = 1 << 20;
  RunningServer server(echoMux("/metrics"), options);
  Client bystander(server.Port());
  EXPECT_EQ(bystander.Request("GET", "/").status, 200);
  {
    Client client(server.Port());
    client.SendRequest("GET", "/", "X-Big: " + std::string(70'000, 'v') + "\r\n");
    EXPECT_TRUE(client.PeerClosed());
  }
  auto failures = server.WaitForFailures(1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "http: connection dropped after a failure: field value too large");
  EXPECT_EQ(bystander.Request("GET", "/").status, 200);
  expectStillServes(server);
}

TEST(ServerConnectionLimit, ConnectionBeyondTheLimitIsClosedAtOnce) {
  http::ServerOptions options;
  options.maxConnections = 3;
  RunningServer server(echoMux("/metrics"), options);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(server.Port()));
    EXPECT_EQ(open.back()->Request("GET", "/").status, 200);
  }
  {
    Client refused(server.Port());
    EXPECT_TRUE(refused.PeerClosed());
  }
  for (auto& client : open) EXPECT_EQ(client->Request("GET", "/").status, 200);

  // A connection that ends makes room for another once the server has seen
  // it go; until then newcomers are still turned away.
  open.pop_back();
  for (;;) {
    Client next(server.Port());
    if (!next.TrySend("GET / HTTP/1.1\r\nHost: t\r\n\r\n") || next.PeerClosed()) continue;
    EXPECT_EQ(next.Read().body, kLanding);
    break;
  }
}

TEST(ServerBlockingLimit, RequestBeyondTheLimitGets503AtOnce) {
  Gate gate;
  http::ServerOptions options;
  options.maxAsyncRequests = 2;
  RunningServer server(echoMux("/metrics", &gate), options);
  Client first(server.Port());
  Client second(server.Port());
  first.SendRequest("GET", "/metrics?1");
  second.SendRequest("GET", "/metrics?2");
  gate.WaitForVisitors(2);

  Client third(server.Port());
  auto refused = third.Request("GET", "/metrics?3");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "503 Service Unavailable: too many requests at once");
  // Inline routes are never held back, and the refused connection stays usable.
  EXPECT_EQ(third.Request("GET", "/").body, kLanding);

  gate.Open();
  EXPECT_EQ(first.Read().body, "metrics 1");
  EXPECT_EQ(second.Read().body, "metrics 2");
  // The slots are free again once the answers are out.
  EXPECT_EQ(third.Request("GET", "/metrics?4").body, "metrics 4");
}

}  // namespace

namespace {

// Answers held for a client that does not read them count against one bound
// for the whole server; beyond it, whatever has a body gets 503, and once
// the client has taken its answer the room is back.
TEST(ServerWaitingAnswers, AnswerBeyondTheBoundGets503UntilTheSlowReaderTakesItsOwn) {
  // Larger than what the kernel's buffers of one connection hold.
  const std::string big(8 << 20, 'b');
  http::ServeMux mux = echoMux("/metrics");
  mux.Handle("/big", [&big](const http::Request&) { return http::Response{200, {}, big}; });
  http::ServerOptions options;
  options.maxWaitingAnswerBytes = 6 << 20;
  RunningServer server(std::move(mux), options);

  // The first answer goes out whatever its size.
  Client slow(server.Port(), Client::SlowReader{});
  slow.SendRequest("GET", "/big");
  ASSERT_TRUE(slow.Readable(60s));  // its answer has begun
  EXPECT_EQ(server.WaitingAnswerBytes(), big.size());

  const struct {
    const char* method;
    const char* target;
    int status;
  } whileHeld[] = {
      {"GET", "/big", 503},
      {"GET", "/metrics", 503},  // refused before its handler runs
      {"GET", "/", 503},
      {"HEAD", "/big", 200},  // no body to hold
  };
  for (const auto& c : whileHeld) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Client client(server.Port());
    auto reply = client.Request(c.method, c.target);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 503) {
      EXPECT_EQ(reply.body, "503 Service Unavailable: too many answers waiting for their clients");
      EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8");
      // The connection stays usable.
      EXPECT_EQ(client.Request("HEAD", "/big").status, 200);
    }
  }

  EXPECT_EQ(slow.Read().body.size(), big.size());
  // The next answer on that connection follows the release of the first;
  // one without a body holds nothing itself.
  EXPECT_EQ(slow.Request("HEAD", "/big").status, 200);
  EXPECT_EQ(server.WaitingAnswerBytes(), 0u);
  Client client(server.Port());
  EXPECT_EQ(client.Request("GET", "/big").body.size(), big.size());
}

}  // namespace

namespace {

// A handler's thread may keep the answer's handle after it answered; dropping
// it after the server is gone must touch nothing of the server's.
TEST(ServerLifetime, AnsweredHandleDroppedAfterTheServerIsGone) {
  std::optional<http::Respond> kept;
  http::ServeMux mux;
  mux.HandleAsync("/metrics", [&kept](const http::Request&, http::Respond respond) {
    respond(http::Response{200, {}, "answered"});
    kept = std::move(respond);
  });
  {
    RunningServer server(std::move(mux));
    Client client(server.Port());
    EXPECT_EQ(client.Request("GET", "/metrics").body, "answered");
  }
  kept.reset();
}

}  // namespace
