// quarvel-sim as a client sees it: the real binary over HTTPS, trusted only
// through the CA file it writes.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "shape_check.hpp"
#include "sim_process.hpp"

namespace {

using simtest::Admin;
using simtest::Call;
using simtest::Https;
using simtest::Reply;
using simtest::SimProcess;

// The msg text of a normal reply. The tests below expect it on status 200 and something else on a
// refusal or under a msg fault.
const std::string kSuccess = "\xE6\x88\x90\xE5\x8A\x9F";

// Takes the request body that the shape table holds for the path. Everything else keeps its
// default, so no token is sent and callers that need one must add the header.
Call Body(std::string_view path) {
  Call call;
  call.body = std::string(simtest::ShapeOf(path).body);
  return call;
}

// Parsing and at() throw on a malformed or incomplete reply, so a bad body fails the test with an
// exception instead of counting as zero records.
std::size_t DataSize(const std::string& body) {
  return boost::json::parse(body).at("data").as_array().size();
}

TEST(SimApi, EveryOperationAnswersWithItsRecordsOverVerifiedTls) {
  // The four counts differ from one another, so an option applied to the wrong kind of record
  // shows up in the sizes checked at the end.
  auto sim = SimProcess::Start({"--brokers", "4", "--queues", "5", "--links", "7", "--nodes", "2"});
  ASSERT_TRUE(sim);
  for (const simtest::OperationShape& shape : simtest::Shapes()) {
    SCOPED_TRACE(std::string(shape.path));
    const Reply reply = Https(*sim, std::string(shape.path), Body(shape.path));
    // Fatal, because without a completed transfer the header lookup below would throw and hide the
    // curl error.
    ASSERT_EQ(reply.curlCode, CURLE_OK) << curl_easy_strerror(CURLcode(reply.curlCode));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.at("content-type"), "application/json");
    EXPECT_EQ(simtest::CheckReply(shape, reply.body), "");
  }
  EXPECT_EQ(DataSize(Https(*sim, "/cluster/lookup").body), 4u);
  EXPECT_EQ(DataSize(Https(*sim, "/link/lookup", Body("/link/lookup")).body), 7u);
  EXPECT_EQ(DataSize(Https(*sim, "/resource/monitor", Body("/resource/monitor")).body), 2u);
}

TEST(SimApi, StaticRepliesAreByteIdenticalAcrossRequestsAndRuns) {
  // Both processes get the same variant. The loop then compares a repeat within one process as
  // well as a reply from the other, so neither request history nor process state may leak into a
  // body.
  auto first = SimProcess::Start({"--static", "--variant", "42"});
  auto second = SimProcess::Start({"--static", "--variant", "42"});
  ASSERT_TRUE(first && second);
  for (const simtest::OperationShape& shape : simtest::Shapes()) {
    const std::string body = Https(*first, std::string(shape.path), Body(shape.path)).body;
    EXPECT_EQ(Https(*first, std::string(shape.path), Body(shape.path)).body, body) << shape.path;
    EXPECT_EQ(Https(*second, std::string(shape.path), Body(shape.path)).body, body) << shape.path;
  }
}

TEST(SimApi, RefusedRequestsGetAnEnvelopeAndALogLine) {
  auto sim = SimProcess::Start({"--token", "s3cret"});
  ASSERT_TRUE(sim);
  const std::string auth = "Authorization: Bearer s3cret";
  struct Case {
    std::string path;
    Call call;
    // Expected twice: as the HTTP status and as the status field inside the JSON envelope.
    long status;
  };
  // The first case is the accepted baseline and the others depart from it. The token with an extra
  // x must be refused, which a comparison of only the leading characters would miss. The 404 and
  // 405 cases carry the right token, so the refusal comes from the path or the method.
  std::vector<Case> cases{
      {"/broker/monitor", {.body = R"({"brokerName":[]})", .headers = {auth}}, 200},
      {"/broker/monitor", {.body = R"({"brokerName":[]})"}, 401},
      {"/broker/monitor", {.body = R"({"brokerName":[]})", .headers = {auth + "x"}}, 401},
      {"/broker/monitor", {.body = "", .headers = {auth}}, 400},
      {"/no/such/path", {.headers = {auth}}, 404},
      {"/cluster/monitor", {.method = "GET", .headers = {auth}}, 405},
  };
  for (const Case& c : cases) {
    const Reply reply = Https(*sim, c.path, c.call);
    ASSERT_EQ(reply.curlCode, CURLE_OK);
    EXPECT_EQ(reply.status, c.status) << c.path;
    const auto envelope = boost::json::parse(reply.body);
    EXPECT_EQ(envelope.at("status").as_int64(), c.status);
    // Both sides are booleans: the success text must appear on the 200 reply and must not appear
    // on a refusal.
    EXPECT_EQ(envelope.at("msg").as_string() == kSuccess, c.status == 200) << reply.body;
  }
  const std::string err = sim->Stderr();
  EXPECT_NE(err.find("401 POST /broker/monitor"), std::string::npos) << err;
  EXPECT_NE(err.find("400 POST /broker/monitor"), std::string::npos) << err;
  EXPECT_NE(err.find("404 POST /no/such/path"), std::string::npos) << err;
  EXPECT_NE(err.find("405 GET /cluster/monitor"), std::string::npos) << err;
}

// One simulator with a fixed cluster; each case sets one fault through the
// admin endpoint, checks what a client gets and clears it again.
class SimFaults : public testing::Test {
 protected:
  // One process serves the whole suite. release() hands ownership to the raw pointer, which
  // TearDownTestSuite deletes; if the start failed it holds null and SetUp stops each test.
  static void SetUpTestSuite() { sim_ = SimProcess::Start({"--static"}).release(); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Runs before each test and drops whatever faults and logged requests the previous one left in
  // the shared simulator. A fatal failure here keeps the test body from running.
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    ASSERT_EQ(Admin(*sim_, "DELETE", "/faults").status, 200);
    ASSERT_EQ(Admin(*sim_, "DELETE", "/requests").status, 200);
  }
  // The rule has the form path=fault, for example /link/count=delay:5. A failed ASSERT returns
  // only from this helper, so the calling test continues.
  void SetFault(const std::string& rule) {
    const Reply r = Admin(*sim_, "POST", "/faults", rule);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Returns what the simulator sends at that moment, so it gives the unfaulted body only when
  // called before a fault is set on the path. Comparing it with later replies works because the
  // simulator runs with --static.
  std::string Plain(const std::string& path) { return Https(*sim_, path, Body(path)).body; }
  boost::json::array Requests() {
    return boost::json::parse(Admin(*sim_, "GET", "/requests").body).as_array();
  }
  static SimProcess* sim_;
};
SimProcess* SimFaults::sim_ = nullptr;

TEST_F(SimFaults, EachKindDoesWhatItSays) {
  const std::string bodyFile = sim_->dir() + "/page.html";
  std::ofstream(bodyFile) << "<html><body>502 Bad Gateway</body></html>";
  struct Case {
    std::string rule;
    std::string path;
    Call call;
    std::function<void(const Reply&, const std::string& plain)> check;
  };
  std::vector<Case> cases{
      {"msg:系统繁忙",
       "/cluster/lookup",
       {},
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.status, 200);
         const auto got = boost::json::parse(r.body);
         EXPECT_EQ(got.at("msg").as_string(), "系统繁忙");
         EXPECT_EQ(got.at("data"), boost::json::parse(plain).at("data"));
       }},
      {"status:500",
       "/cluster/count",
       {},
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.status, 500);
         EXPECT_EQ(r.body, plain);
       }},
      {"body:" + bodyFile, "/setting/read", Body("/setting/read"),
       [](const Reply& r, const std::string&) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, "<html><body>502 Bad Gateway</body></html>");
       }},
      {"delay:400",
       "/license/getInfo",
       {},
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.body, plain);
         EXPECT_GE(r.seconds, 0.4);
       }},
      {"hang",
       "/link/count",
       {.timeoutMs = 700},
       [](const Reply& r, const std::string&) {
         EXPECT_EQ(r.curlCode, CURLE_OPERATION_TIMEDOUT);
         EXPECT_EQ(r.status, 0);  // not even a status line
       }},
      {"close", "/link/lookup", Body("/link/lookup"),
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.curlCode, CURLE_PARTIAL_FILE);
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.headers.at("content-length"), std::to_string(plain.size()));
         EXPECT_EQ(r.body, plain.substr(0, plain.size() / 2));
       }},
      {"gzip", "/link/lookup", Body("/link/lookup"),
       [](const Reply& r, const std::string&) {
         EXPECT_EQ(r.headers.at("content-encoding"), "gzip");
         ASSERT_GE(r.body.size(), 2u);
         EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
       }},
      {"gzip",
       "/link/lookup",
       {.body = R"({"queueName":[]})", .decodeGzip = true},
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.curlCode, CURLE_OK);
         EXPECT_EQ(r.body, plain);
       }},
      {"redirect301",
       "/broker/lookup",
       {.body = R"({"brokerName":[]})", .follow = true},
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.redirects, 1);
         EXPECT_EQ(r.body, plain);
       }},
      {"redirect307",
       "/broker/lookup",
       {.body = R"({"brokerName":[]})", .follow = true},
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.redirects, 1);
         EXPECT_EQ(r.body, plain);
       }},
      {"redirect307",
       "/broker/lookup",
       {.body = R"({"brokerName":[]})"},
       [](const Reply& r, const std::string&) {
         EXPECT_EQ(r.status, 307);
         EXPECT_EQ(r.headers.at("location"), "/r/broker/lookup");
       }},
      {"amplify:100000",
       "/link/lookup",
       {.body = R"({"queueName":[]})", .decodeGzip = true},
       [](const Reply& r, const std::string&) {
         EXPECT_EQ(r.headers.at("content-encoding"), "gzip");
         // A thousandth of the records' text on the wire.
         EXPECT_LT(std::stoul(r.headers.at("content-length")), 3 * 100000 / 100);
         const auto got = boost::json::parse(r.body);
         EXPECT_EQ(got.at("msg").as_string(), "成功");
         const auto& data = got.at("data").as_array();
         ASSERT_EQ(data.size(), 100000u);
         EXPECT_TRUE(data.back().as_object().empty());
       }},
      {"duplicate", "/resource/monitor", Body("/resource/monitor"),
       [](const Reply& r, const std::string& plain) {
         const auto got = boost::json::parse(r.body).at("data").as_array();
         const auto want = boost::json::parse(plain).at("data").as_array();
         ASSERT_EQ(got.size(), 2 * want.size());
         for (std::size_t i = 0; i < want.size(); ++i) {
           EXPECT_EQ(got[2 * i], want[i]);
           EXPECT_EQ(got[2 * i + 1], want[i]);
         }
       }},
      {"none",
       "/cluster/monitor",
       {},
       [](const Reply& r, const std::string& plain) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, plain);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + "=" + c.rule);
    ASSERT_EQ(Admin(*sim_, "DELETE", "/faults").status, 200);
    const std::string plain = Plain(c.path);
    SetFault(c.path + "=" + c.rule);
    c.check(Https(*sim_, c.path, c.call), plain);
    // The other operations are untouched.
    EXPECT_EQ(Https(*sim_, "/queue/count").body, Plain("/queue/count"));
  }
}

// What the second request of a redirect looks like: a 301 turns the POST into
// a GET without a body, a 307 repeats it.
TEST_F(SimFaults, RedirectTargetsServeTheSameOperation) {
  // The three fields are C strings, so both tuples have one type and can share the braced list.
  for (const auto& [kind, method, body] :
       {std::tuple{"redirect301", "GET", ""},
        std::tuple{"redirect307", "POST", R"({"queueName":[]})"}}) {
    // The log is emptied for each kind, so entry 0 is the original request and entry 1 the one
    // curl sent after the redirect.
    ASSERT_EQ(Admin(*sim_, "DELETE", "/requests").status, 200);
    SetFault(std::string("/link/lookup=") + kind);
    // The reply is ignored; what counts is how the simulator recorded the two requests.
    Https(*sim_, "/link/lookup", {.body = R"({"queueName":[]})", .follow = true});
    const boost::json::array requests = Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].at("path").as_string(), "/r/link/lookup");
    EXPECT_EQ(requests[1].at("method").as_string(), method);
    EXPECT_EQ(requests[1].at("body").as_string(), body);
  }
}

TEST_F(SimFaults, AdminListsClearsAndRejects) {
  SetFault("/link/count=delay:5");
  SetFault("/cluster/count=msg:x");
  // The faults were set in the opposite order, so the listing does not follow the order of
  // setting; here /cluster/count comes before /link/count.
  EXPECT_EQ(boost::json::parse(Admin(*sim_, "GET", "/faults").body).at("faults"),
            boost::json::parse(R"(["/cluster/count=msg:x","/link/count=delay:5"])"));
  // An unknown fault kind is refused, and the reply must quote it so that the sender can see which
  // part was wrong.
  const Reply bad = Admin(*sim_, "POST", "/faults", "/link/count=explode");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("explode"), std::string::npos) << bad.body;
  // A valid fault kind on a path that is no operation is refused as well.
  EXPECT_EQ(Admin(*sim_, "POST", "/faults", "/nowhere=hang").status, 400);
  EXPECT_EQ(Admin(*sim_, "GET", "/nothing").status, 404);
  EXPECT_EQ(Admin(*sim_, "PUT", "/faults").status, 405);
  // DELETE answers with the list that remains, so the caller needs no second request to confirm it
  // is empty.
  EXPECT_EQ(Admin(*sim_, "DELETE", "/faults").body, R"({"faults":[]})");

  ASSERT_EQ(Admin(*sim_, "DELETE", "/requests").status, 200);
  Https(*sim_, "/message/count", {.body = R"({"brokerName":[]})", .headers = {"X-Probe: 1"}});
  const boost::json::array requests = Requests();
  // One entry means that neither the DELETE before nor the GET that reads the log is recorded as a
  // request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method").as_string(), "POST");
  EXPECT_EQ(requests[0].at("path").as_string(), "/message/count");
  EXPECT_EQ(requests[0].at("body").as_string(), R"({"brokerName":[]})");
  bool probe = false;
  // Headers are logged as [name, value] pairs. curl adds headers of its own, so the probe is
  // searched for and not expected at a fixed position.
  for (const auto& h : requests[0].at("headers").as_array()) {
    probe = probe ||
            (h.as_array().at(0).as_string() == "X-Probe" && h.as_array().at(1).as_string() == "1");
  }
  EXPECT_TRUE(probe);
  ASSERT_EQ(Admin(*sim_, "DELETE", "/requests").status, 200);
  EXPECT_EQ(Admin(*sim_, "GET", "/requests").body, "[]");
}

TEST(SimApi, FaultsGivenAtStartApply) {
  // The option is repeated, once per rule, and both rules must hold without any admin call.
  auto sim = SimProcess::Start(
      {"--fault", "/cluster/monitor=status:503", "--fault", "/queue/count=msg:down"});
  ASSERT_TRUE(sim);
  EXPECT_EQ(Https(*sim, "/cluster/monitor").status, 503);
  EXPECT_EQ(boost::json::parse(Https(*sim, "/queue/count").body).at("msg").as_string(), "down");
}

// A hanging operation holds only its own connection: with one server thread
// every other call still gets its answer.
TEST(SimApi, HangingCallsBlockNoThread) {
  auto sim = SimProcess::Start({"--threads", "1", "--fault", "/link/count=hang"});
  ASSERT_TRUE(sim);
  std::thread hung([&] { Https(*sim, "/link/count", {.timeoutMs = 1500}); });
  // The simulator logs a request before it decides to hang on it.
  while (boost::json::parse(Admin(*sim, "GET", "/requests").body).as_array().empty()) {
  }
  const Reply other = Https(*sim, "/cluster/monitor", {.timeoutMs = 2000});
  hung.join();
  EXPECT_EQ(other.curlCode, CURLE_OK);
  EXPECT_EQ(other.status, 200);
}

// Three clusters in one simulator. Cluster 1 requires the shared token,
// cluster 2 its own, cluster 3 none; cluster 3 starts with a fault.
class SimClusters : public testing::Test {
 protected:
  // Options for a single cluster are written as number:value. The shared --token applies where no
  // --cluster-token replaces it, which here leaves it to cluster 1.
  static void SetUpTestSuite() {
    sim_ = SimProcess::Start({"--static", "--variant", "5", "--clusters", "3", "--token", "one",
                              "--cluster-token", "2:two", "--cluster-token",
                              "3:", "--cluster-fault", "3:/queue/count=msg:third"})
               .release();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Only the request logs are cleared. The fault that cluster 3 got at start must survive, because
  // a test below looks for it, so a test that sets faults here has to remove them itself.
  void SetUp() override {
    ASSERT_NE(sim_, nullptr);
    for (const char* cluster : {"1", "2", "3"}) {
      ASSERT_EQ(Admin(*sim_, "DELETE", std::string("/requests?cluster=") + cluster).status, 200)
          << sim_->Stderr();
    }
  }
  // A call to `cluster` with the token it requires.
  static Call To(unsigned cluster, std::string_view path) {
    Call call = Body(path);
    call.cluster = cluster;
    if (cluster == 1) call.headers = {"Authorization: Bearer one"};
    if (cluster == 2) call.headers = {"Authorization: Bearer two"};
    return call;
  }
  // Despite the name this sends the default method, which the log shows as POST. It is static,
  // like sim_, so the captureless lambdas in the tests can call it.
  static Reply Get(unsigned cluster, const std::string& path) {
    return Https(*sim_, path, To(cluster, path));
  }
  static boost::json::value AdminJson(const std::string& method, const std::string& target) {
    const Reply r = Admin(*sim_, method, target);
    // Not an ASSERT, because those need a function returning void. After a failure the body is
    // still parsed, and throws if it is not JSON.
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    return boost::json::parse(r.body);
  }
  static SimProcess* sim_;
};
SimProcess* SimClusters::sim_ = nullptr;

// Cluster 2's reply with its names as the first cluster names them.
std::string Untagged(std::string body) {
  // Both patterns start with the opening quote, so only strings that begin with the tag change:
  // "c2-broker-1" becomes "broker-1", while c2- inside a longer text stays.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"\"c2-", "\""},
                                 {"\"quarvel-sim-2\"", "\"quarvel-sim\""}}) {
    // The search resumes after the inserted text, so a replacement is never scanned again and the
    // loop ends.
    for (std::size_t at = body.find(from); at != std::string::npos;
         at = body.find(from, at + to.size())) {
      body.replace(at, from.size(), to);
    }
  }
  return body;
}

// Each cluster has its own port and its own data; the first serves exactly
// what a lone simulator serves, cluster I the next variants under its tag.
TEST_F(SimClusters, EachClusterAnswersWithItsOwnData) {
  ASSERT_EQ(sim_->clusters(), 3u);
  EXPECT_NE(sim_->port(1), sim_->port(2));
  EXPECT_NE(sim_->port(2), sim_->port(3));
  EXPECT_NE(sim_->port(1), sim_->port(3));
  for (unsigned cluster : {1u, 2u, 3u}) {
    SCOPED_TRACE(cluster);
    // Empty for the first cluster, then c2- and c3-. The cluster name follows another pattern,
    // with the number at the end.
    const std::string tag = cluster == 1 ? "" : "c" + std::to_string(cluster) + "-";
    const Reply settings = Get(cluster, "/setting/read");
    ASSERT_EQ(settings.status, 200) << settings.body;
    EXPECT_EQ(boost::json::parse(settings.body).at("data").at("clusterName").as_string(),
              cluster == 1 ? "quarvel-sim" : "quarvel-sim-" + std::to_string(cluster));
    const auto brokers = boost::json::parse(Get(cluster, "/broker/monitor").body).at("data");
    EXPECT_EQ(brokers.as_array().at(0).at("brokerName").as_string(), tag + "broker-1");
  }

  // The clusters were started with variant 5, so cluster 1 must match a lone simulator with
  // variant 5 and cluster 2 one with variant 6. The first takes the same token as cluster 1, so
  // one call fits both.
  auto lone = SimProcess::Start({"--static", "--variant", "5", "--token", "one"});
  auto next = SimProcess::Start({"--static", "--variant", "6"});
  ASSERT_TRUE(lone && next);
  EXPECT_EQ(lone->startLines().size(), 2u) << "a lone simulator prints no cluster lines";
  // "listening on", one line per cluster, "admin on".
  EXPECT_EQ(sim_->startLines().size(), 5u);
  for (const simtest::OperationShape& shape : simtest::Shapes()) {
    const std::string path(shape.path);
    Call call = To(1, path);
    EXPECT_EQ(Get(1, path).body, Https(*lone, path, call).body) << path;
    // The simulator with variant 6 was started without a token, so the header is dropped. The
    // cluster number stays 1, as this process has just one cluster.
    call.headers.clear();
    EXPECT_EQ(Untagged(Get(2, path).body), Https(*next, path, call).body) << path;
  }
}

TEST_F(SimClusters, FaultsApplyToTheirClusterOnly) {
  // SetUp leaves faults alone, so the cluster this test changes is brought to a known state first.
  ASSERT_EQ(Admin(*sim_, "DELETE", "/faults?cluster=2").status, 200);
  // Set at start for cluster 3.
  EXPECT_EQ(AdminJson("GET", "/faults?cluster=3").at("faults"),
            boost::json::parse(R"(["/queue/count=msg:third"])"));
  // Without a cluster parameter the admin endpoint means cluster 1, which has no faults although
  // cluster 3 does.
  EXPECT_EQ(AdminJson("GET", "/faults").at("faults"), boost::json::array());
  auto msg = [](unsigned cluster) {
    // Copied into a std::string because the parsed document is a temporary that is gone after this
    // statement.
    return std::string(boost::json::parse(Get(cluster, "/queue/count").body).at("msg").as_string());
  };
  EXPECT_EQ(msg(3), "third");
  EXPECT_EQ(msg(1), kSuccess);
  EXPECT_EQ(msg(2), kSuccess);

  // Set at run time for cluster 2.
  const Reply set = Admin(*sim_, "POST", "/faults?cluster=2", "/cluster/count=status:500");
  ASSERT_EQ(set.status, 200) << set.body;
  // The fault must show on cluster 2 and on neither neighbour, which catches a rule stored for all
  // clusters at once.
  EXPECT_EQ(Get(2, "/cluster/count").status, 500);
  EXPECT_EQ(Get(1, "/cluster/count").status, 200);
  EXPECT_EQ(Get(3, "/cluster/count").status, 200);
  EXPECT_EQ(AdminJson("GET", "/faults?cluster=1"), AdminJson("GET", "/faults"));
  EXPECT_NE(sim_->Stderr().find("cluster 2: fault /cluster/count=status:500"), std::string::npos)
      << sim_->Stderr();

  // Clearing one cluster's faults leaves the others'.
  EXPECT_EQ(AdminJson("DELETE", "/faults?cluster=2").at("faults"), boost::json::array());
  EXPECT_EQ(Get(2, "/cluster/count").status, 200);
  EXPECT_EQ(msg(3), "third");
}

TEST_F(SimClusters, RequestLogsArePerCluster) {
  // One call to cluster 1, two to cluster 2 and none to cluster 3, so a log shared or swapped
  // between clusters would give a wrong list.
  Get(1, "/link/count");
  Get(2, "/queue/count");
  Get(2, "/cluster/monitor");
  auto paths = [](const std::string& target) {
    std::vector<std::string> out;
    const boost::json::value listing = AdminJson("GET", target);
    for (const auto& r : listing.as_array()) {
      out.emplace_back(r.at("path").as_string());
    }
    return out;
  };
  EXPECT_EQ(paths("/requests"), std::vector<std::string>{"/link/count"});
  EXPECT_EQ(paths("/requests?cluster=1"), std::vector<std::string>{"/link/count"});
  EXPECT_EQ(paths("/requests?cluster=2"),
            (std::vector<std::string>{"/queue/count", "/cluster/monitor"}));
  EXPECT_TRUE(paths("/requests?cluster=3").empty());
  ASSERT_EQ(Admin(*sim_, "DELETE", "/requests?cluster=2").body, "[]");
  EXPECT_TRUE(paths("/requests?cluster=2").empty());
  // Clearing cluster 2's log must leave cluster 1's entry in place.
  EXPECT_EQ(paths("/requests").size(), 1u);
}

// A token opens only the cluster that requires it.
TEST_F(SimClusters, EachClusterRequiresItsOwnToken) {
  struct Case {
    unsigned cluster;
    const char* token;  // nullptr: no Authorization header
    long status;
  };
  // Each token is tried on the other cluster too, so accepting any known token would fail. Cluster
  // 3 requires none and must also ignore one it is sent.
  for (const Case& c :
       {Case{1, "one", 200}, Case{1, "two", 401}, Case{1, nullptr, 401}, Case{2, "two", 200},
        Case{2, "one", 401}, Case{2, nullptr, 401}, Case{3, nullptr, 200}, Case{3, "two", 200}}) {
    SCOPED_TRACE(std::to_string(c.cluster) + " " + (c.token ? c.token : "-"));
    Call call;
    call.cluster = c.cluster;
    if (c.token != nullptr) call.headers = {std::string("Authorization: Bearer ") + c.token};
    EXPECT_EQ(Https(*sim_, "/cluster/monitor", call).status, c.status);
  }
  const std::string err = sim_->Stderr();
  EXPECT_NE(err.find("cluster 1: 401 POST /cluster/monitor"), std::string::npos) << err;
  EXPECT_NE(err.find("cluster 2: 401 POST /cluster/monitor"), std::string::npos) << err;
  // Both calls to cluster 3 are answered with 200, so no refusal may be logged under its number.
  EXPECT_EQ(err.find("cluster 3: 401"), std::string::npos) << err;
}

TEST_F(SimClusters, AdminRefusesUnknownClusters) {
  struct Case {
    const char* method;
    const char* target;
    long status;
  };
  // A well-formed number outside 1 to 3 gives 404, while a missing or malformed number, another
  // parameter name or an extra parameter gives 400. The 2x case catches a parser that stops at the
  // first non-digit. With a valid cluster, an unknown target still gives 404 and a wrong method
  // 405.
  for (const Case& c :
       {Case{"GET", "/faults?cluster=4", 404}, Case{"GET", "/requests?cluster=0", 404},
        Case{"POST", "/faults?cluster=99", 404}, Case{"GET", "/faults?cluster=", 400},
        Case{"GET", "/faults?cluster=2x", 400}, Case{"GET", "/faults?other=2", 400},
        Case{"GET", "/faults?cluster=2&x=1", 400}, Case{"GET", "/nothing?cluster=2", 404},
        Case{"PUT", "/faults?cluster=2", 405}, Case{"GET", "/requests?cluster=3", 200}}) {
    // The rule is sent with every method. It is valid in itself, so the POST is refused for its
    // cluster number and not for its body.
    const Reply r = Admin(*sim_, c.method, c.target, "/link/count=hang");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
  }
  // The refused PUT carried the hang rule for cluster 2, so an empty list shows that it had no
  // effect.
  EXPECT_EQ(AdminJson("GET", "/faults?cluster=2").at("faults"), boost::json::array());
}

// Opens a plain TCP connection to the loopback address, without TLS, so that arbitrary bytes can
// be sent to the HTTPS port. Returns -1 if connecting fails; otherwise the caller must close the
// descriptor.
int RawConnect(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Nothing a client sends ends the simulator or stops it serving.
TEST(SimApi, SurvivesHostileInput) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  for (const std::string& junk :
       {std::string("\x16\x03\x01\xff\xff garbage"), std::string(100'000, '\0'),
        std::string("GET / HTTP/1.1\r\n\r\n")}) {
    const int fd = RawConnect(sim->port());
    ASSERT_GE(fd, 0);
    (void)!write(fd, junk.data(), junk.size());
    // Closed without reading an answer, so the simulator also has to cope with a peer that leaves
    // in the middle of a handshake.
    close(fd);
  }
  const Reply huge =
      Https(*sim, "/cluster/monitor", {.headers = {"X-Big: " + std::string(9000, 'a')}});
  EXPECT_EQ(huge.status, 431);
  // One byte more than 1 MiB, that is 1048577 bytes.
  const Reply fat = Https(*sim, "/cluster/monitor", {.body = std::string((1 << 20) + 1, 'x')});
  EXPECT_EQ(fat.status, 413);
  // An ordinary request on a new connection shows that the simulator still serves after all of the
  // above.
  const Reply after = Https(*sim, "/cluster/monitor");
  EXPECT_EQ(after.curlCode, CURLE_OK);
  EXPECT_EQ(after.status, 200);
}

TEST(SimApi, KeepAliveServesManyRequestsOnOneConnection) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  // curl keeps its open connection in the handle, so all requests must go through this one handle
  // for reuse to be possible.
  CURL* curl = curl_easy_init();
  std::string sink;
  curl_easy_setopt(curl, CURLOPT_URL, sim->Url("/link/count").c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, sim->caFile().c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
  // A name with nothing after the colon tells curl to leave out the Content-Type it would
  // otherwise add to a POST. curl does not copy the list, so it is freed only after the last
  // transfer.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t s, std::size_t n, void*) { return s * n; });
  long connects = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
    long n = 0;
    // Counts the connections opened by the latest transfer only, hence the sum: with keep-alive
    // the three rounds give 1 + 0 + 0.
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &n);
    connects += n;
  }
  EXPECT_EQ(connects, 1);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

TEST(SimProcessLife, ExitsCleanlyOnInterruptAndRefusesBadCommandLines) {
  auto sim = SimProcess::Start({});
  ASSERT_TRUE(sim);
  // An interrupt must lead to an orderly exit with code 0, not to death by the signal.
  EXPECT_EQ(sim->Stop(SIGINT), 0);

  std::string err;
  // Bad usage has its own exit code, 2, and the message must name the option at fault.
  EXPECT_EQ(simtest::RunToExit({"--brokers", "lots"}, &err), 2);
  EXPECT_NE(err.find("--brokers"), std::string::npos) << err;
  EXPECT_EQ(simtest::RunToExit({"--help"}, nullptr), 0);
}

// An operator's own certificate is served, and no CA file is written.
TEST(SimProcessLife, ServesAGivenCertificate) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const std::string dir = testing::TempDir() + "/sim-own-cert-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  // Makes a self-signed certificate. -nodes leaves the key without a passphrase, so the simulator
  // can load it unattended, and the subjectAltName is what the client checks the host name
  // localhost against.
  const std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  {
    auto sim = SimProcess::Start({"--cert", cert, "--key", key});
    ASSERT_TRUE(sim);
    EXPECT_FALSE(std::filesystem::exists(sim->caFile()));
    Call call;
    // The certificate is its own issuer, so the client is given that file as its trust anchor
    // instead of the usual CA file, which does not exist here.
    const Reply reply = simtest::HttpsTrusting(*sim, cert, "/cluster/monitor", call);
    EXPECT_EQ(reply.curlCode, CURLE_OK) << curl_easy_strerror(CURLcode(reply.curlCode));
    EXPECT_EQ(reply.status, 200);
  }
  // The simulator lives in the inner block and is gone by now, so its certificate and key are not
  // deleted while it runs.
  std::filesystem::remove_all(dir);
}

}  // namespace
