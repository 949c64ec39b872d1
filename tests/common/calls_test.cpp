#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/calls.hpp"
#include "common/settings.hpp"
#include "https_peer.hpp"
#include "logger/logger.hpp"
#include "text/quote.hpp"

namespace common {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

testpeer::HttpsPeer* peer = nullptr;

class PeerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    GlobalInit();
    peer = new testpeer::HttpsPeer();
  }
  void TearDown() override {
    delete peer;
    peer = nullptr;
  }
};
const auto* const kPeerEnvironment = ::testing::AddGlobalTestEnvironment(new PeerEnvironment);

class CapturedLines : public logger::Output {
 public:
  sys::MaybeError Write(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    return std::nullopt;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One request as the peer received it.
struct Received {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> header;
  std::string body;

  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : header) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) values.push_back(v);
    }
    return values;
  }
};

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
    std::string line = head.substr(pos + 1, next - pos - 1);
    std::size_t colon = line.find(": ");
    r.header.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    pos = next;
  }
  return r;
}

class ApiCall : public ::testing::Test {
 protected:
  void SetUp() override {
    lines_ = std::make_shared<CapturedLines>();
    logger::Std().SetOutput(lines_);
    logger::Std().SetLevel(logger::Level::Error);
    setenv("SSL_CERT_FILE", peer->CertFile().c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    BearerToken.clear();
    TLSSkipVerify = false;
  }
  void TearDown() override {
    logger::Std().SetOutput(logger::StderrOutput());
    unsetenv("SSL_CERT_FILE");
    BearerToken.clear();
    TLSSkipVerify = false;
  }

  // Runs the calls and returns their results by index, checking that each
  // index was reported exactly once.
  static std::vector<CallResult> Run(std::string_view address,
                                     const std::vector<CallRequest>& calls,
                                     const CallLimits& limits = {}) {
    std::vector<std::optional<CallResult>> got(calls.size());
    RunCalls(address, calls, limits, [&](std::size_t index, CallResult&& result) {
      EXPECT_LT(index, got.size());
      EXPECT_FALSE(got[index].has_value()) << "index " << index << " reported twice";
      got[index] = std::move(result);
    });
    std::vector<CallResult> results;
    for (auto& r : got) {
      EXPECT_TRUE(r.has_value()) << "a call was never reported";
      results.push_back(r ? std::move(*r) : CallResult{});
    }
    return results;
  }

  static CallResult RunOne(std::string_view path, std::string_view body = {},
                           const CallLimits& limits = {}) {
    return std::move(Run(peer->Address(), {{path, body}}, limits).front());
  }

  static std::string RequestsSeen() {
    CallResult r = RunOne("/count");
    EXPECT_FALSE(r.error);
    return r.body;
  }

  // The one error line of the call: level error and the message as given.
  void ExpectOneErrorLine(const std::string& message) {
    std::vector<std::string> lines = lines_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("level=error "));
    EXPECT_THAT(lines[0], HasSubstr(" msg=" + text::Quote(message) + " "));
  }

  std::shared_ptr<CapturedLines> lines_;
};

TEST_F(ApiCall, SendsTheExactBodyAndOnlyTheExpectedHeaders) {
  const std::vector<std::string> bodies = {R"({"brokerName":[]})", R"({"queueName":[]})",
                                           R"({"type":1})", ""};
  std::vector<CallRequest> calls;
  for (const auto& body : bodies) calls.push_back({"/echo/monitor", body});

  std::vector<CallResult> results = Run(peer->Address(), calls);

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
    EXPECT_TRUE(r.Values("Authorization").empty());
  }
  EXPECT_TRUE(lines_->Lines().empty());
}

TEST_F(ApiCall, SendsExactlyOneBearerHeaderWhenATokenIsSet) {
  BearerToken = "s3cr3t.token";
  Received r = ParseEcho(RunOne("/echo", "{}").body);
  EXPECT_THAT(r.Values("Authorization"), ::testing::ElementsAre("Bearer s3cr3t.token"));
}

TEST_F(ApiCall, TokenWithALineBreakIsRefusedBeforeAnythingIsSent) {
  std::string before = RequestsSeen();
  BearerToken = "abc\r\nX-Injected: 1";
  CallResult r = RunOne("/echo", "{}");
  ASSERT_TRUE(r.error);
  std::string expected =
      "Post \"https://" + peer->Address() +
      "/echo\": control character in the value of header field \"Authorization\"";
  EXPECT_EQ(r.error->text, expected);
  ExpectOneErrorLine("connect fail:" + expected);
  BearerToken.clear();
  EXPECT_EQ(RequestsSeen(), before);
}

TEST_F(ApiCall, PortThatIsNotANumberFailsWhenTheRequestIsBuilt) {
  CallResult r = Run("127.0.0.1:abc", {{"/cluster/monitor", ""}}).front();
  ASSERT_TRUE(r.error);
  std::string expected =
      R"(parse "https://127.0.0.1:abc/cluster/monitor": invalid port ":abc" after host)";
  EXPECT_EQ(r.error->text, expected);
  ExpectOneErrorLine("get /cluster/monitor fail :" + expected);
}

TEST_F(ApiCall, RefusedConnectionIsAConnectFailure) {
  std::string address = "127.0.0.1:" + std::to_string(testpeer::RefusingPort());
  CallResult r = Run(address, {{"/cluster/monitor", ""}}).front();
  ASSERT_TRUE(r.error);
  std::string prefix = "Post \"https://" + address + "/cluster/monitor\": ";
  EXPECT_THAT(r.error->text, StartsWith(prefix));
  EXPECT_GT(r.error->text.size(), prefix.size());
  ExpectOneErrorLine("connect fail:" + r.error->text);
}

TEST_F(ApiCall, CertificateIsVerifiedAgainstTheConfiguredRoots) {
  struct Case {
    const char* name;
    const char* certFile;  // nullptr: unset
    const char* certDir;
    bool skipVerify;
    std::string address;
    bool passes;
  };
  const std::string byName = "localhost:" + std::to_string(peer->Port());
  const Case cases[] = {
      {"roots from SSL_CERT_FILE", peer->CertFile().c_str(), nullptr, false, peer->Address(), true},
      {"roots from SSL_CERT_DIR", nullptr, peer->CertDir().c_str(), false, peer->Address(), true},
      {"system roots only", nullptr, nullptr, false, peer->Address(), false},
      {"name not in the certificate", peer->CertFile().c_str(), nullptr, false, byName, false},
      {"verification off", nullptr, nullptr, true, peer->Address(), true},
      {"verification off, wrong name", nullptr, nullptr, true, byName, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.certFile ? setenv("SSL_CERT_FILE", c.certFile, 1) : unsetenv("SSL_CERT_FILE");
    c.certDir ? setenv("SSL_CERT_DIR", c.certDir, 1) : unsetenv("SSL_CERT_DIR");
    TLSSkipVerify = c.skipVerify;
    CallResult r = Run(c.address, {{"/echo", ""}}).front();
    EXPECT_EQ(!r.error, c.passes) << (r.error ? r.error->text : r.body);
    if (!c.passes && r.error) {
      EXPECT_THAT(r.error->text, StartsWith("Post \"https://" + c.address + "/echo\": "));
    }
  }
}

TEST_F(ApiCall, FailuresAreReportedAtTheStepThatFailed) {
  using std::chrono::milliseconds;
  struct Case {
    std::string path;
    CallLimits limits;
    std::string prefix;
    std::string exactText;  // empty: any text
  };
  const Case cases[] = {
      {"/cut", {}, "Parse body failure :", "unexpected EOF"},
      {"/stall-body", {milliseconds(300)}, "Parse body failure :", ""},
      {"/stall-head", {milliseconds(300)}, "connect fail:", ""},
      // A redirect's own reply does not count as the reply.
      {"/redirect-to-port/" + std::to_string(testpeer::RefusingPort()), {}, "connect fail:", ""},
      {"/redirect-loop", {}, "connect fail:", ""},
      {"/badgzip", {}, "Parse body failure :", ""},
      {"/chunked/5000",
       {milliseconds(10000), 4096},
       "Parse body failure :",
       "reply body exceeds 4096 bytes"},
      {"/gzip/1000000",
       {milliseconds(10000), 65536},
       "Parse body failure :",
       "reply body exceeds 65536 bytes"},
      {"/chunked/5000",
       {milliseconds(10000), 65536, 4096},
       "Parse body failure :",
       "reply bodies of the calls in flight exceed 4096 bytes together"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    lines_ = std::make_shared<CapturedLines>();
    logger::Std().SetOutput(lines_);
    CallResult r = RunOne(c.path, {}, c.limits);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.body.empty());
    if (!c.exactText.empty()) {
      EXPECT_EQ(r.error->text, c.exactText);
    }
    if (c.prefix == "connect fail:") {
      EXPECT_THAT(r.error->text, StartsWith("Post \"https://" + peer->Address() + c.path + "\": "));
    }
    ExpectOneErrorLine(c.prefix + r.error->text);
  }
}

TEST_F(ApiCall, RepliesAreReturnedWhateverTheirStatus) {
  struct Case {
    std::string path;
    CallLimits limits;
    std::string body;
    long httpStatus = 200;
  };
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
  EXPECT_TRUE(lines_->Lines().empty());
}

TEST_F(ApiCall, RedirectsAreFollowed) {
  struct Case {
    int code;
    std::string method;
    std::string body;
  };
  const Case cases[] = {
      {301, "GET", ""},
      {302, "GET", ""},
      {303, "GET", ""},
      {307, "POST", R"({"type":1})"},
      {308, "POST", R"({"type":1})"},
  };
  BearerToken = "tok";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string path = "/redirect/" + std::to_string(c.code);
    CallResult r = RunOne(path, R"({"type":1})");
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.httpStatus, 200);  // the status of the reply finally received
    Received got = ParseEcho(r.body);
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/echo/after" + std::to_string(c.code));
    EXPECT_EQ(got.body, c.body);
    EXPECT_THAT(got.Values("Authorization"), ::testing::ElementsAre("Bearer tok"));
  }
}

TEST_F(ApiCall, AuthorizationStaysBehindWhenARedirectLeadsToAnotherHost) {
  BearerToken = "tok";
  TLSSkipVerify = true;  // the peer's certificate does not name "localhost"
  CallResult r = RunOne("/redirect-to-name", "{}");
  ASSERT_FALSE(r.error) << r.error->text;
  Received got = ParseEcho(r.body);
  EXPECT_EQ(got.path, "/echo/elsewhere");
  EXPECT_THAT(got.Values("Host"),
              ::testing::ElementsAre("localhost:" + std::to_string(peer->Port())));
  EXPECT_TRUE(got.Values("Authorization").empty());
}

// The peer holds each reply until all of them have arrived, so the calls only
// succeed when they are in flight together.
TEST_F(ApiCall, ThirteenCallsRunAtTheSameTime) {
  std::vector<CallRequest> calls(13, CallRequest{"/barrier/13", ""});
  std::vector<CallResult> results = Run(peer->Address(), calls);
  for (const auto& r : results) {
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.body, "met");
  }
}

TEST_F(ApiCall, RunsOnSeveralThreadsDoNotWaitForEachOther) {
  std::vector<CallResult> results(2);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&result] { result = RunOne("/barrier/2"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.error) << r.error->text;
    EXPECT_EQ(r.body, "met");
  }
}

TEST_F(ApiCall, EachCallFailsOrSucceedsOnItsOwn) {
  std::vector<CallRequest> calls = {
      {"/echo/a", ""}, {"/cut", ""}, {"/status500", ""}, {"/chunked/10", ""}};
  std::vector<CallResult> results = Run(peer->Address(), calls);
  EXPECT_FALSE(results[0].error);
  EXPECT_THAT(results[0].body, StartsWith("POST /echo/a\n"));
  ASSERT_TRUE(results[1].error);
  EXPECT_EQ(results[1].error->text, "unexpected EOF");
  EXPECT_EQ(results[2].body, R"({"status":500})");
  EXPECT_EQ(results[3].body, "cccccccccc");
}

}  // namespace
}  // namespace common
