// The server through real sockets on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "loopback.hpp"

namespace {

using loopback::Client;
using loopback::RunningServer;
using loopback::asio::ip::tcp;
namespace asio = loopback::asio;
namespace beast = loopback::beast;

using loopback::echoMux;
using loopback::Gate;
using loopback::kLanding;

// The expected bodies are "metrics " followed by the query string, so each row shows both which
// handler was chosen and what query it saw. The pattern "/metrics" has no trailing slash and
// matches that path alone.
TEST(ServerRouting, HandlerSeesTheRawQueryOfAnyRequestForm) {
  RunningServer server(echoMux("/metrics"));
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // Matching works on the decoded path: %69 is "i", so "/metr%69cs" reaches the metrics handler.
  // The absolute form drops its scheme and host, even a host that is not this server's.
  // "/metrics/" is a different path from "/metrics" and falls through to the landing page.
  for (auto c : {Case{"GET", "/metrics", "metrics "}, Case{"POST", "/metrics", "metrics "},
                 Case{"GET", "/metrics?x=1", "metrics x=1"}, Case{"GET", "/metr%69cs", "metrics "},
                 Case{"GET", "http://elsewhere:1/metrics?q", "metrics q"},
                 Case{"GET", "/metrics/", kLanding.c_str()}}) {
    // A new connection for each row, so a reply left over from one row cannot be read by the next.
    Client client(server.Port());
    auto reply = client.Request(c.method, c.target);
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.headers["content-length"], std::to_string(reply.body.size()));
  }
}

// With a trailing slash the pattern covers the whole subtree. The bare name is answered by a
// redirect that must carry the query along: "/metrics?x=1" becomes "/metrics/?x=1". Request
// returns the 301 itself instead of following it.
TEST(ServerRouting, SubtreePatternRedirectsItsBareName) {
  RunningServer server(echoMux("/metrics/"));
  Client client(server.Port());
  auto bare = client.Request("GET", "/metrics?x=1");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers["location"], "/metrics/?x=1");
  EXPECT_EQ(client.Request("GET", "/metrics/").body, "metrics ");
  EXPECT_EQ(client.Request("GET", "/metrics/deeper/still").body, "metrics ");
}

TEST(ServerRouting, MalformedRequestIsABadRequestThatCloses) {
  RunningServer server(echoMux("/metrics"));
  // One bad percent escape, one target that is neither a path nor an absolute URL, and one header
  // line without a colon. Send takes the whole request text, so the malformed parts can be written
  // out by hand.
  for (const std::string raw :
       {"GET /metr%zzcs HTTP/1.1\r\nHost: t\r\n\r\n", "GET metrics HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET / HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    Client client(server.Port());
    client.Send(raw);
    auto reply = client.Read();
    SCOPED_TRACE(raw);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, "400 Bad Request");
    EXPECT_EQ(reply.headers["connection"], "close");
    // After a request that cannot be parsed there is no reliable start for the next one, so the
    // server must close. The reply is read first, which shows that it still arrives before the
    // close.
    EXPECT_TRUE(client.PeerClosed());
  }
}

TEST(ServerReplies, LandingPageHeadersAndSniffedType) {
  RunningServer server(echoMux("/metrics"));
  Client client(server.Port());
  auto reply = client.Request("GET", "/");
  EXPECT_EQ(reply.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(reply.headers["content-length"], std::to_string(kLanding.size()));
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  EXPECT_EQ(reply.headers["date"].size(), 29u) << reply.headers["date"];
  // The length and the zone together pin the shape of the date without tying the test to the
  // clock.
  EXPECT_TRUE(reply.headers["date"].ends_with(" GMT"));
  // A type the handler set is kept.
  EXPECT_EQ(client.Request("GET", "/metrics").headers["content-type"],
            "text/plain; version=0.0.4; charset=utf-8");
}

// The GET supplies the values that HEAD must repeat: the length is that of the body a GET would
// get, although no body follows. All three requests share one connection, which the last check
// depends on.
TEST(ServerReplies, HeadGetsTheHeadersWithoutTheBody) {
  RunningServer server(echoMux("/metrics"));
  Client client(server.Port());
  auto get = client.Request("GET", "/");
  auto head = client.Request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], get.headers["content-length"]);
  EXPECT_EQ(head.headers["content-type"], get.headers["content-type"]);
  EXPECT_EQ(head.body, "");
  // Had the server sent body bytes after the HEAD reply, this read would
  // meet them instead of the next status line.
  EXPECT_EQ(client.Request("GET", "/metrics").body, "metrics ");
}

// Three requests go out in one write before any reply is read. The queries "first" and "third"
// tell the two metrics replies apart, so a swapped order would show up in the bodies.
TEST(ServerConnections, KeepAliveAndPipelinedRequestsInOrder) {
  Gate gate;
  RunningServer server(echoMux("/metrics", &gate));
  Client client(server.Port());
  // The slow one first: its answer must still come before the quick one's.
  client.Send(
      "GET /metrics?first HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET / HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /metrics?third HTTP/1.1\r\nHost: t\r\n\r\n");
  // The gate opens only after a metrics request has reached it, so the first answer is really
  // pending while the later requests sit behind it on the connection.
  gate.WaitForVisitors();
  gate.Open();
  EXPECT_EQ(client.Read().body, "metrics first");
  EXPECT_EQ(client.Read().body, kLanding);
  EXPECT_EQ(client.Read().body, "metrics third");
  // And the connection is still good for more.
  EXPECT_EQ(client.Request("GET", "/").status, 200);
}

// HTTP/1.1 keeps connections open by default, so the close seen here comes from the request
// header. The answer must still be delivered in full before it.
TEST(ServerConnections, ConnectionCloseIsHonoured) {
  RunningServer server(echoMux("/metrics"));
  Client client(server.Port());
  auto reply = client.Request("GET", "/", "Connection: close\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(client.PeerClosed());
}

TEST(ServerConnections, BlockingHandlerDoesNotHoldUpOthers) {
  Gate gate;
  RunningServer server(echoMux("/metrics", &gate));
  Client slow(server.Port());
  slow.SendRequest("GET", "/metrics");
  gate.WaitForVisitors();
  // Many more than there are I/O threads, all while the slow one waits.
  std::vector<std::unique_ptr<Client>> quick;
  // All eight requests are sent before any reply is read, so they are pending together. The
  // clients stay in the vector because destroying one would drop its connection.
  for (int i = 0; i < 8; ++i) {
    quick.push_back(std::make_unique<Client>(server.Port()));
    quick.back()->SendRequest("GET", "/");
  }
  // These replies are read while the gate is still shut. If the waiting handler held up the
  // server, none of them could arrive here.
  for (auto& client : quick) EXPECT_EQ(client->Read().body, kLanding);
  // A second metrics request runs beside the first instead of behind it.
  Client second(server.Port());
  second.SendRequest("GET", "/metrics?2");
  gate.Open();
  // Each request has its own connection, so the later one may be read first; pipelining order
  // applies only within one connection.
  EXPECT_EQ(second.Read().body, "metrics 2");
  EXPECT_EQ(slow.Read().body, "metrics ");
}

// The limits are set small so that requests just past them are cheap to make: an 8192-byte header
// value against 4096, and a declared body of 1001 bytes against 1000.
TEST(ServerLimits, OversizeHeaderOrBodyIsRefusedAndCloses) {
  http::ServerOptions options;
  options.headerLimit = 4096;
  options.bodyLimit = 1000;
  RunningServer server(echoMux("/metrics"), options);
  {
    Client client(server.Port());
    auto reply = client.Request("GET", "/", "X-Big: " + std::string(8192, 'a') + "\r\n");
    EXPECT_EQ(reply.status, 431);
    EXPECT_EQ(reply.body, "431 Request Header Fields Too Large");
    EXPECT_TRUE(client.PeerClosed());
  }
  {
    Client client(server.Port());
    // Only the length is announced and no body is passed, so the refusal has to come from the
    // Content-Length header alone.
    auto reply = client.Request("POST", "/", "Content-Length: 1001\r\n");
    EXPECT_EQ(reply.status, 413);
    EXPECT_TRUE(client.PeerClosed());
  }
  {
    // A body within the limit is read past, and the connection goes on.
    Client client(server.Port());
    client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_EQ(client.Read().body, kLanding);
    // Here the length is not declared up front: one chunk of three bytes, then the zero chunk that
    // ends the body. Bytes left unread would be taken for the start of the next request.
    client.Send(
        "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\n\r\n");
    EXPECT_EQ(client.Read().body, "metrics ");
  }
}

// The same throwing handler is registered twice, once called directly and once run on the worker
// pool, because an exception takes a different way back to the connection in each case.
TEST(ServerLimits, HandlerFailureFailsThatRequestOnly) {
  http::ServeMux mux;
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and not fit a handler.
  auto boom = [](const http::Request&) -> http::Response { throw std::runtime_error("boom"); };
  mux.Handle("/inline", boom);
  mux.HandleAsync("/blocking", loopback::OnPool(loopback::TestWorkers(), boom));
  mux.Handle("/", [](const http::Request&) { return http::Response{200, {}, kLanding}; });
  RunningServer server(std::move(mux));
  Client client(server.Port());
  for (const std::string path : {"/inline", "/blocking"}) {
    SCOPED_TRACE(path);
    auto reply = client.Request("GET", path);
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "500 Internal Server Error");
    // The same connection goes on.
    EXPECT_EQ(client.Request("GET", "/").body, kLanding);
  }
  auto failures = server.Failures();
  // One note for each failing path; the landing page requests in between add none. A note starts
  // with the client's address and ends with the exception's text.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& failure : failures) {
    EXPECT_TRUE(failure.starts_with("failure serving 127.0.0.1:")) << failure;
    EXPECT_TRUE(failure.ends_with(": boom")) << failure;
  }
}

// The handler itself succeeds; it is sending its answer that fails. The client therefore gets a
// close instead of a 500, and the server has to go on accepting others.
TEST(ServerLimits, AnswerThatCannotBeSentDropsTheConnectionOnly) {
  http::ServeMux mux;
  mux.HandleAsync("/huge-header",
                  loopback::OnPool(loopback::TestWorkers(), [](const http::Request&) {
                    http::Response response;
                    response.headers.Set("X-Huge", std::string(70'000, 'h'));
                    return response;
                  }));
  mux.Handle("/", [](const http::Request&) { return http::Response{200, {}, kLanding}; });
  RunningServer server(std::move(mux));
  {
    Client client(server.Port());
    client.SendRequest("GET", "/huge-header");
    EXPECT_TRUE(client.PeerClosed());
  }
  // The client can see the close before the failure is recorded, so the test waits for the note
  // instead of reading the list at once.
  auto failures = server.WaitForFailures(1);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].starts_with("failure serving ")) << failures[0];
  Client next(server.Port());
  EXPECT_EQ(next.Request("GET", "/").body, kLanding);
}

// The first server holds the port for the whole test, so the second one's Listen has to fail. Run
// after a failed Listen returns its own message at once instead of blocking.
TEST(ServerListen, AddressInUseIsReportedAsText) {
  RunningServer first(echoMux("/metrics"));
  http::Server second(echoMux("/metrics"));
  auto address = "127.0.0.1:" + std::to_string(first.Port());
  auto error = second.Listen(address);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->text, "listen tcp " + address + ": bind: address already in use");
  EXPECT_EQ(second.Run(), "http: Server is not listening");
}

TEST(ServerListen, EmptyHostTakesIpv4AndIpv6) {
  http::Server server(echoMux("/metrics"));
  // Port 0 lets the system pick a free port, read back through LocalPort. The check comes before
  // the thread starts, so a failed Listen leaves no thread to join.
  ASSERT_FALSE(server.Listen(":0").has_value());
  std::thread runner([&] { server.Run(); });
  {
    Client v4(server.LocalPort());
    EXPECT_EQ(v4.Request("GET", "/").status, 200);
  }
  beast::error_code ec;
  asio::io_context io;
  tcp::socket probe(io);
  // The probe finds out whether this machine has an IPv6 loopback at all. Where it cannot connect,
  // the IPv6 half is skipped and does not fail the test.
  probe.connect(tcp::endpoint(asio::ip::address_v6::loopback(), server.LocalPort()), ec);
  if (!ec) {
    probe.close();
    Client v6(server.LocalPort(), asio::ip::address_v6::loopback());
    EXPECT_EQ(v6.Request("GET", "/").status, 200);
  }
  // Run occupies the other thread until the server is shut down, so Shutdown must come before the
  // join, which would otherwise wait forever.
  server.Shutdown();
  runner.join();
}

}  // namespace
