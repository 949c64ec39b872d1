/*
 * Sends calls over TLS to a local HTTPS peer and checks the request that arrives, the result that
 * comes back and the step at which a failure is reported. The peer lives in a global environment
 * for the whole run, and the request path selects how it replies. ApiCall names the peer's
 * certificate in SSL_CERT_FILE before each test; a client reads the roots when it is made, so the
 * variable must be set first. Run collects its results before it returns, whereas StartCalls
 * reports through a callback, so its test brings its own engine and lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <strings.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "call_fixture.hpp"
#include "common/call_engine.hpp"
#include "common/calls.hpp"
#include "common/client.hpp"
#include "https_peer.hpp"

namespace common {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testpeer::CallTest;

testpeer::HttpsPeer* peer = nullptr;

class PeerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { peer = new testpeer::HttpsPeer(); }
  void TearDown() override {
    delete peer;
    peer = nullptr;
  }
};
const auto* const kPeerEnvironment = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

// One request as the peer received it.
struct Received {
  std::string method;
  std::string path;
  // A list of pairs keeps repeated headers, which a map would merge; the tests need to see a
  // header sent twice.
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;

  // Returns the values of the header in order of arrival, ignoring letter case in the name; an
  // empty result means the header was not sent.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : header) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) values.push_back(v);
    }
    return values;
  }
};

// Takes the echo apart: a line with method and path, header lines, an empty line, then the body.
// From "POST /echo\nHost: h\n\n{}" it gets POST, /echo, one header and the body {}. The empty line
// must be there, also when the body is empty.
Received ParseEcho(const std::string& echo) {
  Received r;
  std::size_t end = echo.find("\n\n");
  std::string head = echo.substr(0, end);
  r.body = echo.substr(end + 2);
  std::size_t pos = head.find('\n');
  std::string first = head.substr(0, pos);
  r.method = first.substr(0, first.find(' '));
  r.path = first.substr(first.find(' ') + 1);
  while (pos != std::string::npos) {
    std::size_t next = head.find('\n', pos + 1);
    // On the last header line next is npos and the length wraps to a huge number; substr cuts it
    // at the end of the text, and setting pos to npos then ends the loop.
    std::string line = head.substr(pos + 1, next - pos - 1);
    std::size_t colon = line.find(": ");
    r.header.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return r;
}

// The peer's address as a client's settings, with the given token and switch.
ClientSettings AtPeer(std::string token = {}, bool skipVerify = false) {
  return testpeer::Settings("127.0.0.1", std::to_string(peer->Port()), std::move(token),
                            skipVerify);
}

class ApiCall : public CallTest {
 protected:
  void SetUp() override {
    CallTest::SetUp();
    // Must follow the base SetUp, which unsets this variable.
    setenv("SSL_CERT_FILE", peer->CertFile().c_str(), 1);
  }

  using CallTest::Run;
  static std::vector<CallResult> Run(const std::vector<CallRequest>& calls,
                                     const CallLimits& limits = {}) {
    return Run(AtPeer(), calls, limits);
  }

  // The default settings are built anew at each call, so they read the peer's port while the peer
  // is alive.
  static CallResult RunOne(std::string_view path, std::string_view body = {},
                           const CallLimits& limits = {},
                           const ClientSettings& settings = AtPeer()) {
    return std::move(Run(settings, {{path, body}}, limits).front());
  }

  static std::string RequestsSeen() {
    CallResult r = RunOne("/count");
    EXPECT_FALSE(r.error);
    return r.body;
  }
};

TEST_F(ApiCall, SendsTheExactBodyAndOnlyTheExpectedHeaders) {
  const std::vector<std::string> bodies = {R"({"brokerName":[]})", R"({"queueName":[]})",
                                           R"({"type":1})", ""};
  std::vector<CallRequest> calls;
  for (const auto& body : bodies) calls.push_back({"/echo/monitor", body});

  std::vector<CallResult> results = Run(calls);

  for (std::size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i]);
    ASSERT_FALSE(results[i].error) << results[i].error->text;
    Received r = ParseEcho(results[i].body);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/echo/monitor");
    EXPECT_EQ(r.body, bodies[i]);
    EXPECT_THAT(r.Values("Content-Length"),
                ::testing::ElementsAre(std::to_string(bodies[i].size())));
    EXPECT_THAT(r.Values("Host"), ::testing::ElementsAre(peer->Address()));
    EXPECT_THAT(r.Values("User-Agent"), ::testing::ElementsAre("quarvel_exporter/1.0.0.dev"));
    EXPECT_THAT(r.Values("Accept-Encoding"), ::testing::ElementsAre("gzip"));
    EXPECT_TRUE(r.Values("Content-Type").empty());
    EXPECT_TRUE(r.Values("Accept").empty());
    EXPECT_TRUE(r.Values("Expect").empty());
    // Settings without a token send no Authorization header at all, not one with an empty value.
    EXPECT_TRUE(r.Values("Authorization").empty());
  }
}

TEST_F(ApiCall, SendsExactlyOneBearerHeaderWhenATokenIsSet) {
  Received r = ParseEcho(RunOne("/echo", "{}", {}, AtPeer("s3cr3t.token")).body);
  EXPECT_THAT(r.Values("Authorization"), ::testing::ElementsAre("Bearer s3cr3t.token"));
}

// Sent as it is, the token would end its header line and add X-Injected as a header of its own.
TEST_F(ApiCall, TokenWithALineBreakIsRefusedBeforeAnythingIsSent) {
  std::string before = RequestsSeen();
  CallResult r = RunOne("/echo", "{}", {}, AtPeer("abc\r\nX-Injected: 1"));
  ASSERT_TRUE(r.error);
  std::string expected =
      "Post \"https://" + peer->Address() +
      "/echo\": control character in the value of header field \"Authorization\"";
  EXPECT_EQ(r.error->text, expected);
  EXPECT_EQ(r.error->step, sys::Step::kConnect);
  // An unchanged /count reply shows that the refused call did not reach the peer.
  EXPECT_EQ(RequestsSeen(), before);
}

TEST_F(ApiCall, RefusedConnectionIsAConnectFailure) {
  const std::string port = std::to_string(testpeer::RefusingPort());
  const std::string address = "127.0.0.1:" + port;
  CallResult r = Run(testpeer::Settings("127.0.0.1", port), {{"/cluster/monitor", ""}}).front();
  ASSERT_TRUE(r.error);
  std::string prefix = "Post \"https://" + address + "/cluster/monitor\": ";
  EXPECT_THAT(r.error->text, StartsWith(prefix));
  EXPECT_GT(r.error->text.size(), prefix.size());
  EXPECT_EQ(r.error->step, sys::Step::kConnect);
}

TEST_F(ApiCall, CertificateIsVerifiedAgainstTheConfiguredRoots) {
  struct Case {
    const char* name;
    const char* certFile;  // nullptr: unset
    const char* certDir;
    bool skipVerify;
    std::string host;
    bool passes;
  };
  const Case cases[] = {
      {"roots from SSL_CERT_FILE", peer->CertFile().c_str(), nullptr, false, "127.0.0.1", true},
      {"roots from SSL_CERT_DIR", nullptr, peer->CertDir().c_str(), false, "127.0.0.1", true},
      {"system roots only", nullptr, nullptr, false, "127.0.0.1", false},
      {"name not in the certificate", peer->CertFile().c_str(), nullptr, false, "localhost", false},
      {"verification off", nullptr, nullptr, true, "127.0.0.1", true},
      {"verification off, wrong name", nullptr, nullptr, true, "localhost", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sets or unsets both variables, so nothing carries over from the case before.
    c.certFile ? setenv("SSL_CERT_FILE", c.certFile, 1) : unsetenv("SSL_CERT_FILE");
    c.certDir ? setenv("SSL_CERT_DIR", c.certDir, 1) : unsetenv("SSL_CERT_DIR");
    const ClientSettings settings =
        testpeer::Settings(c.host, std::to_string(peer->Port()), "", c.skipVerify);
    CallResult r = Run(settings, {{"/echo", ""}}).front();
    EXPECT_EQ(!r.error, c.passes) << (r.error ? r.error->text : r.body);
    if (!c.passes && r.error) {
      EXPECT_EQ(r.error->step, sys::Step::kConnect);
      EXPECT_THAT(r.error->text, StartsWith("Post \"https://" + c.host + ":" +
                                            std::to_string(peer->Port()) + "/echo\": tls: "));
    }
  }
}

// The roots are those named when the client was made: later changes to the
// environment reach only clients made after them.
TEST_F(ApiCall, RootsAreReadWhenTheClientIsMade) {
  setenv("SSL_CERT_FILE", peer->CertFile().c_str(), 1);
  const Client trusting(testpeer::Engine(), AtPeer());
  unsetenv("SSL_CERT_FILE");
  const Client distrusting(testpeer::Engine(), AtPeer());
  // The variable names the right roots again when the calls run, so the second client can only
  // fail because of what it read when it was made.
  setenv("SSL_CERT_FILE", peer->CertFile().c_str(), 1);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CallResult trusted = Run(trusting, {{"/echo", ""}}).front();
    EXPECT_FALSE(trusted.error) << trusted.error->text;
    CallResult refused = Run(distrusting, {{"/echo", ""}}).front();
    ASSERT_TRUE(refused.error);
    EXPECT_THAT(refused.error->text, HasSubstr("tls: failed to verify certificate"));
  }
}

TEST_F(ApiCall, FailuresAreReportedAtTheStepThatFailed) {
  using std::chrono::milliseconds;
  struct Case {
    std::string path;
    CallLimits limits;
    sys::Step step;
    std::string exactText;  // empty: any text
  };
  // Limits are given in the order time, bytes of one body, bytes of all bodies in flight. Under
  // the same 300 ms, /stall-head fails at kConnect and /stall-body at kBody. The gzip limit is
  // measured on decoded bytes: 1000000 against 65536. In the last case a body of 5000 fits its own
  // limit of 65536 but exceeds the joint 4096, even as the only call.
  const Case cases[] = {
      {"/cut", {}, sys::Step::kBody, "unexpected EOF"},
      {"/stall-body", {milliseconds(300)}, sys::Step::kBody, ""},
      {"/stall-head", {milliseconds(300)}, sys::Step::kConnect, ""},
      {"/badgzip", {}, sys::Step::kBody, ""},
      {"/chunked/5000",
       {milliseconds(10000), 4096},
       sys::Step::kBody,
       "reply body exceeds 4096 bytes"},
      {"/gzip/1000000",
       {milliseconds(10000), 65536},
       sys::Step::kBody,
       "reply body exceeds 65536 bytes"},
      {"/chunked/5000",
       {milliseconds(10000), 65536, 4096},
       sys::Step::kBody,
       "reply bodies of the calls in flight exceed 4096 bytes together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CallResult r = RunOne(c.path, {}, c.limits);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->step, c.step);
    EXPECT_TRUE(r.body.empty());
    // The status is 0 also for failures in the body, when a head had already arrived, so a failed
    // call cannot be taken for an answered one.
    EXPECT_EQ(r.httpStatus, 0);
    if (!c.exactText.empty()) {
      EXPECT_EQ(r.error->text, c.exactText);
    }
    if (c.step == sys::Step::kConnect) {
      EXPECT_THAT(r.error->text, StartsWith("Post \"https://" + peer->Address() + c.path + "\": "));
    }
  }
}

TEST_F(ApiCall, RepliesAreReturnedWhateverTheirStatus) {
  struct Case {
    std::string path;
    CallLimits limits;
    std::string body;
    long httpStatus = 200;
  };
  // A 500 is no error here; the caller gets body and status to judge. The last case sets the limit
  // to the exact size: 4096 of 4096 bytes pass.
  const Case cases[] = {
      {"/status500", {}, R"({"status":500})", 500},
      {"/gzip/2000", {}, std::string(2000, 'a')},
      // Several gzip members one after another make one body.
      {"/gzip-members/3001", {}, std::string(3001, 'a')},
      {"/deflate/1500", {}, std::string(1500, 'd')},
      {"/chunked/4096", {std::chrono::milliseconds(10000), 4096}, std::string(4096, 'c')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CallResult r = RunOne(c.path, {}, c.limits);
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.httpStatus, c.httpStatus);
  }
}

// The peer holds each reply until all of them have arrived, so the calls only
// succeed when they are in flight together.
TEST_F(ApiCall, ThirteenCallsRunAtTheSameTime) {
  std::vector<CallRequest> calls(13, CallRequest{"/barrier/13", ""});
  std::vector<CallResult> results = Run(calls);
  for (const auto& r : results) {
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.body, "met");
  }
}

TEST_F(ApiCall, RunsOnSeveralThreadsDoNotWaitForEachOther) {
  std::vector<CallResult> results(2);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    // Each thread writes its own element and the vector does not grow, so the references hold
    // without a lock. The peer replies once both calls are there, so neither run may wait for the
    // other.
    threads.emplace_back([&result] { result = RunOne("/barrier/2"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.body, "met");
  }
}

// StartCalls reports each index once, also when one I/O thread ends many
// calls at the same moment: the peer releases all replies together, or every
// call reaches the same time limit, or none can be started at all.
TEST_F(ApiCall, StartCallsReportsEveryIndexOnceOnASingleIoThread) {
  struct Reports {
    // Guards the fields below; the callback may run on the engine's thread while the test waits.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> times;
    std::vector<CallResult> results;
    std::size_t total = 0;
    std::set<std::thread::id> threads;
  };
  struct Case {
    const char* name;
    std::size_t calls;
    std::string path;
    std::string token;
    CallLimits limits;
    std::string body;  // of every call; empty: every call fails
    bool startedAtAll;
  };
  const Case cases[] = {
      {"replies released together", 24, "/barrier/24", "", {}, "met", true},
      {"time limits reached together",
       40,
       "/stall-head",
       "",
       {std::chrono::milliseconds(500)},
       "",
       true},
      {"none can be started", 30, "/echo", "a\nb", {}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the engine, so they outlive any call it still runs.
    const std::vector<CallRequest> calls(c.calls, CallRequest{c.path, ""});
    Reports reports;
    auto engine = std::make_unique<CallEngine>(CallEngine::Options{.ioThreads = 1});
    ASSERT_EQ(engine->IoThreads(), 1u);
    const Client client(*engine, AtPeer(c.token));
    // Sized before StartCalls, since the callback indexes both, possibly before StartCalls
    // returns.
    reports.times.assign(c.calls, 0);
    reports.results.resize(c.calls);
    StartCalls(client, calls, c.limits, [&reports](std::size_t index, CallResult&& result) {
      const std::lock_guard lock(reports.mutex);
      // The range check comes first, and only the first report of an index keeps its result; later
      // ones just raise the count.
      if (index < reports.times.size() && ++reports.times[index] == 1) {
        reports.results[index] = std::move(result);
      }
      reports.threads.insert(std::this_thread::get_id());
      ++reports.total;
      reports.changed.notify_all();
    });
    // Taken only after StartCalls has returned: reports made on this thread lock the same mutex
    // inside that call and would otherwise block for good.
    std::unique_lock lock(reports.mutex);
    if (!c.startedAtAll) {
      // Calls that cannot be started are reported before StartCalls returns.
      EXPECT_EQ(reports.total, c.calls);
    }
    // At least, not exactly: an extra report must not make the wait run out, and the count after
    // the engine has ended catches it.
    ASSERT_TRUE(reports.changed.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return reports.total >= c.calls; }))
        << reports.total << " of " << c.calls << " reported";
    // A second report of a call would come from a step already queued on
    // the engine's loop when the last call ended: all of them run before a
    // task queued after them. What has not come when the engine ends never
    // does.
    lock.unlock();
    std::promise<void> drained;
    boost::asio::post(engine->Io(), [&drained] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    engine.reset();
    lock.lock();
    EXPECT_EQ(reports.total, c.calls);
    EXPECT_THAT(reports.times, ::testing::Each(1));
    // Reports come from the engine's one I/O thread, or all from the caller.
    ASSERT_EQ(reports.threads.size(), 1u);
    // The equality ties the thread to the case: the caller's own thread when no call could start,
    // another thread when calls ran.
    EXPECT_EQ(*reports.threads.begin() == std::this_thread::get_id(), !c.startedAtAll);
    for (const CallResult& r : reports.results) {
      if (c.body.empty()) {
        EXPECT_TRUE(r.error);
        EXPECT_EQ(r.error->step, sys::Step::kConnect);
      } else {
        EXPECT_FALSE(r.error) << r.error->text;
        EXPECT_EQ(r.body, c.body);
      }
    }
  }
}

// /cut fails at index 1 while the calls on both sides succeed, and results stay at the index of
// their request whatever the order in which they end.
TEST_F(ApiCall, EachCallFailsOrSucceedsOnItsOwn) {
  std::vector<CallRequest> calls = {
      {"/echo/a", ""}, {"/cut", ""}, {"/status500", ""}, {"/chunked/10", ""}};
  std::vector<CallResult> results = Run(calls);
  EXPECT_FALSE(results[0].error);
  EXPECT_THAT(results[0].body, StartsWith("POST /echo/a\n"));
  ASSERT_TRUE(results[1].error);
  EXPECT_EQ(results[1].error->text, "unexpected EOF");
  EXPECT_EQ(results[2].body, R"({"status":500})");
  EXPECT_EQ(results[3].body, "cccccccccc");
}

}  // namespace
}  // namespace common

namespace common {
namespace {

// Held bodies take their room from the engine's reply memory until the
// result that holds them is dropped, whichever run they belong to; a body
// that finds no room fails at the reading step naming the budget, and small
// bodies still find room beside large ones.
TEST_F(ApiCall, HeldBodiesShareTheEnginesReplyMemory) {
  sys::MemoryBudget& memory = testpeer::Engine().ReplyMemory();
  const std::size_t before = memory.Limit();
  // 8 << 20 is 8388608, the number in the error text below. The engine is shared by the whole
  // binary, so the old limit must come back.
  memory.SetLimit(std::size_t{8} << 20);
  struct Restore {
    sys::MemoryBudget& memory;
    std::size_t limit;
    // Done in a destructor because a failing ASSERT leaves the test early.
    ~Restore() { memory.SetLimit(limit); }
  } restore{memory, before};

  std::optional<CallResult> held = RunOne("/gzip/4000000");
  ASSERT_FALSE(held->error) << held->error->text;
  EXPECT_GE(memory.InUse(), std::size_t{4000000});

  // Two bodies of 4000000 bytes add up to 8000000, which is below the limit, so the refusal shows
  // that reading a body takes more room than the bytes it ends up with.
  const CallResult refused = RunOne("/gzip/4000000");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->step, sys::Step::kBody);
  EXPECT_EQ(refused.error->text,
            "reply bytes held and decoded over the process's memory budget of 8388608 bytes");
  EXPECT_FALSE(RunOne("/chunked/5000").error);

  held.reset();
  // Exactly 0: the refused call and the small one must have given back their room too.
  EXPECT_EQ(memory.InUse(), 0u);
  const CallResult again = RunOne("/gzip/4000000");
  EXPECT_FALSE(again.error);
  EXPECT_EQ(again.body.size(), 4000000u);
}

}  // namespace
}  // namespace common
