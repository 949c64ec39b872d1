// Fault rules, command line, request log and the request checks of the
// responder, without a network in between.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <fstream>

#include "fault.hpp"
#include "options.hpp"
#include "request_log.hpp"
#include "responder.hpp"

namespace {

using sim::FaultKind;

// A rule reads PATH=KIND or PATH=KIND:ARG. Only the first colon after the kind separates, so a
// message may contain colons itself, and "msg:" gives an empty message.
TEST(ParseFaultRule, AcceptsEveryKindWithItsArgument) {
  struct Case {
    const char* rule;
    FaultKind kind;
    // Values that a kind doesn't carry are expected to stay empty or zero.
    std::string text;
    unsigned status;
    long delayMs;
  };
  for (const Case& c : {
           Case{"/cluster/monitor=msg:busy: try later", FaultKind::kMsg, "busy: try later", 0, 0},
           Case{"/cluster/monitor=msg:", FaultKind::kMsg, "", 0, 0},
           Case{"/link/lookup=status:503", FaultKind::kStatus, "", 503, 0},
           Case{"/link/lookup=delay:250", FaultKind::kDelay, "", 0, 250},
           Case{"/setting/read=hang", FaultKind::kHang, "", 0, 0},
           Case{"/setting/read=close", FaultKind::kClose, "", 0, 0},
           Case{"/queue/count=gzip", FaultKind::kGzip, "", 0, 0},
           Case{"/queue/count=redirect301", FaultKind::kRedirect301, "", 0, 0},
           Case{"/queue/count=redirect307", FaultKind::kRedirect307, "", 0, 0},
           Case{"/broker/lookup=duplicate", FaultKind::kDuplicate, "", 0, 0},
           Case{"/broker/lookup=none", FaultKind::kNone, "", 0, 0},
       }) {
    SCOPED_TRACE(c.rule);
    const auto parsed = sim::ParseFaultRule(c.rule);
    // Stops here on a refused rule, since the parsed value exists only on success.
    ASSERT_TRUE(parsed.Ok()) << parsed.Error().text;
    EXPECT_EQ(parsed->fault.kind, c.kind);
    EXPECT_EQ(parsed->fault.text, c.text);
    EXPECT_EQ(parsed->fault.status, c.status);
    EXPECT_EQ(parsed->fault.delay.count(), c.delayMs);
  }
}

TEST(ParseFaultRule, RejectsMalformedRules) {
  for (const char* rule : {"/cluster/monitor", "/nope=hang", "=hang", "/cluster/monitor=explode",
                           "/cluster/monitor=hang:1", "/cluster/monitor=msg",
                           "/link/count=status:", "/link/count=status:99", "/link/count=status:600",
                           "/link/count=status:2x0", "/link/count=delay:-1",
                           "/link/count=delay:3600001", "/link/count=body:/nonexistent/file",
                           "/link/count=amplify:0", "/link/count=amplify:89478486"}) {
    EXPECT_FALSE(sim::ParseFaultRule(rule).Ok()) << rule;
  }
}

TEST(ParseFaultRule, BodyFaultReadsTheFileWhenSet) {
  // The process id keeps test processes that run at the same time from sharing the file.
  const std::string path = testing::TempDir() + "/fault-body-" + std::to_string(getpid());
  // The length is given because the text holds a NUL byte: 6 + 1 + 4 + 7 = 18. Without it the
  // string would end after the first six characters. The stream is a temporary, so the file is
  // written and closed before the rule is parsed.
  std::ofstream(path, std::ios::binary) << std::string("<html>\0oops</html>", 18);
  const auto parsed = sim::ParseFaultRule("/cluster/count=body:" + path);
  // Removed before the assertions, so a failure leaves no file behind. It also shows that the
  // content was read while parsing, as the text below must still be complete.
  std::remove(path.c_str());
  ASSERT_TRUE(parsed.Ok()) << parsed.Error().text;
  EXPECT_EQ(parsed->fault.text, std::string("<html>\0oops</html>", 18));
}

TEST(FaultTable, NoneClearsOnePathAndClearClearsAll) {
  sim::FaultTable table;
  table.Set(*sim::ParseFaultRule("/link/count=hang"));
  table.Set(*sim::ParseFaultRule("/queue/count=status:500"));
  table.Set(*sim::ParseFaultRule("/queue/count=gzip"));  // replaces
  // A path holds one fault at a time: gzip has taken the place of status:500 instead of joining
  // it.
  EXPECT_EQ(table.Describe(), (std::vector<std::string>{"/link/count=hang", "/queue/count=gzip"}));
  // Setting "none" takes the entry out, so the lookup returns null and not a fault of kind none.
  // The other path keeps its fault.
  table.Set(*sim::ParseFaultRule("/link/count=none"));
  EXPECT_EQ(table.Find("/link/count"), nullptr);
  ASSERT_NE(table.Find("/queue/count"), nullptr);
  table.Clear();
  EXPECT_TRUE(table.Describe().empty());
}

// An IPv6 host has to stand in brackets, since "::1:80" doesn't say where the address ends. The
// brackets are dropped from the stored host and put back by FormatEndpoint, so accepted text
// survives the round trip. Ports run from 0 to 65535 and take digits only, which rules out "+1".
TEST(ParseEndpoint, HostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
  };
  for (const Case& c :
       {Case{"127.0.0.1:9443", true, "127.0.0.1", 9443}, Case{"localhost:0", true, "localhost", 0},
        Case{"[::1]:65535", true, "::1", 65535}, Case{"::1:80", false, "", 0},
        Case{"127.0.0.1", false, "", 0}, Case{":9443", false, "", 0}, Case{"h:65536", false, "", 0},
        Case{"h:+1", false, "", 0}, Case{"[::1]80", false, "", 0}}) {
    const auto parsed = sim::ParseEndpoint(c.text);
    ASSERT_EQ(parsed.Ok(), c.ok) << c.text;
    // A refused endpoint has no host or port to compare.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(sim::FormatEndpoint(*parsed), c.text);
  }
}

// Lets the tests pass a braced list of arguments. The program name is not part of it, so an empty
// list means a start without options.
sim::Result<sim::Options> Parse(std::vector<std::string_view> args) {
  return sim::ParseOptions(args);
}

TEST(ParseOptions, BothValueFormsAndDefaults) {
  const auto defaults = Parse({});
  ASSERT_TRUE(defaults.Ok());
  EXPECT_EQ(sim::FormatEndpoint(defaults->listen), "127.0.0.1:9443");
  EXPECT_EQ(defaults->shape.brokers, 3);
  EXPECT_EQ(defaults->shape.queues, 20);
  EXPECT_EQ(defaults->shape.links, 30);
  EXPECT_EQ(defaults->shape.nodes, 3);
  EXPECT_EQ(defaults->shape.variant, 1u);
  EXPECT_FALSE(defaults->isStatic);

  // Values may follow an equals sign or come as the next argument. In
  // "--fault=/queue/count=msg:x=y" the first equals sign ends the option, the second ends the
  // path, and the third belongs to the message.
  const auto set = Parse({"--brokers=1000", "--links", "100000", "--nodes", "1000", "--variant=9",
                          "--static", "--token", "t0k", "--fault", "/link/count=hang",
                          "--fault=/queue/count=msg:x=y", "--admin-listen", "[::1]:0"});
  ASSERT_TRUE(set.Ok()) << set.Error().text;
  EXPECT_EQ(set->shape.brokers, 1000);
  EXPECT_EQ(set->shape.links, 100000);
  EXPECT_EQ(set->shape.variant, 9u);
  EXPECT_TRUE(set->isStatic);
  EXPECT_EQ(set->token, "t0k");
  // Repeated --fault options add up in the order given, so the second one is at index 1.
  ASSERT_EQ(set->faults.size(), 2u);
  EXPECT_EQ(set->faults[1].fault.text, "x=y");
  // The host is stored without the brackets of the command line.
  EXPECT_EQ(set->admin.host, "::1");
}

TEST(ParseOptions, RejectsWhatItCannotServe) {
  // Some entries are wrong only in combination: cluster 3 doesn't exist when there are two, links
  // need queues, and port 65535 leaves no port for a second cluster. Others mark the limits, such
  // as 0 and 65 for the number of clusters.
  for (const auto& args : std::vector<std::vector<std::string_view>>{
           {"--bogus"},
           {"--brokers"},
           {"--brokers", "many"},
           {"--links", "-1"},
           {"--cert", "c.pem"},
           {"--fault", "/x=hang"},
           {"--listen", "nowhere"},
           {"--static=yes"},
           {"--queues", "0", "--links", "5"},
           {"--clusters", "0"},
           {"--clusters", "65"},
           {"--clusters", "two"},
           {"--cluster-fault", "2:/link/count=hang"},
           {"--clusters", "2", "--cluster-token", "3:t"},
           {"--cluster-token", "t0k"},
           {"--cluster-token", "0:t0k"},
           {"--cluster-token", "x:t0k"},
           {"--clusters", "2", "--cluster-fault", "2:/x=hang"},
           {"--clusters", "2", "--cluster-fault", "/link/count=hang"},
           {"--listen", "127.0.0.1:65535", "--clusters", "2"}}) {
    EXPECT_FALSE(Parse(args).Ok()) << args.front();
  }
}

// What each cluster starts with: its address, its token and its faults.
TEST(ParseOptions, ClustersGetTheirOwnAddressTokenAndFaults) {
  // Options naming a cluster may come before --clusters.
  const auto set = Parse({"--cluster-fault", "3:/queue/count=msg:a:b", "--clusters", "3",
                          "--listen", "127.0.0.1:9000", "--token", "all", "--cluster-token",
                          "2:two", "--cluster-token=3:", "--cluster-token", "2:deux", "--fault",
                          "/link/count=hang", "--cluster-fault=1:/link/count=gzip"});
  // Cluster numbers can only be checked once all arguments are read, because --clusters may come
  // after the options that refer to it.
  ASSERT_TRUE(set.Ok()) << set.Error().text;
  EXPECT_EQ(set->clusters, 3u);
  struct Case {
    unsigned cluster;
    const char* listen;
    const char* token;
    std::vector<std::string> faults;  // PATH=KIND[:ARG], in the order they apply
  };
  // The last token given for a cluster wins, so 2 ends with "deux", and "3:" sets an empty token
  // instead of falling back to "all". The plain --fault reaches cluster 1 alone and comes before
  // that cluster's own faults.
  for (const Case& c : {
           Case{1, "127.0.0.1:9000", "all", {"/link/count=hang", "/link/count=gzip"}},
           Case{2, "127.0.0.1:9001", "deux", {}},
           Case{3, "127.0.0.1:9002", "", {"/queue/count=msg:a:b"}},
       }) {
    SCOPED_TRACE(c.cluster);
    // Each cluster listens one port above the one before it: base 9000 gives 9000 + 3 - 1 = 9002
    // for cluster 3.
    EXPECT_EQ(sim::FormatEndpoint(sim::ClusterListen(*set, c.cluster)), c.listen);
    EXPECT_EQ(sim::ClusterTokenOf(*set, c.cluster), c.token);
    std::vector<std::string> faults;
    // Puts the path and the rule text together again so that both content and order can be
    // compared.
    for (const sim::FaultRule& r : sim::ClusterFaultsOf(*set, c.cluster)) {
      faults.push_back(r.path + "=" + r.fault.rule);
    }
    EXPECT_EQ(faults, c.faults);
  }

  const auto one = Parse({"--token", "t"});
  ASSERT_TRUE(one.Ok());
  EXPECT_EQ(one->clusters, 1u);
  EXPECT_EQ(sim::ClusterTokenOf(*one, 1), "t");

  // Port 0 lets every cluster pick its own; a fixed range may end at 65535.
  const auto free = Parse({"--listen", "[::1]:0", "--clusters", "5"});
  ASSERT_TRUE(free.Ok());
  // Port 0 is not counted up. Cluster 5 gets 0 as well, not 4.
  EXPECT_EQ(sim::FormatEndpoint(sim::ClusterListen(*free, 5)), "[::1]:0");
  const auto top = Parse({"--listen", "127.0.0.1:65472", "--clusters", "64"});
  ASSERT_TRUE(top.Ok()) << top.Error().text;
  // 65472 + 64 - 1 = 65535, the last valid port, so this is the highest base that 64 clusters can
  // use.
  EXPECT_EQ(sim::ClusterListen(*top, 64).port, 65535);
}

TEST(RequestLog, KeepsTheNewestAndListsValidJson) {
  // Room for three: of the six requests added below, /p3, /p4 and /big remain, oldest first.
  sim::RequestLog log(3);
  for (int i = 0; i < 5; ++i) {
    // Both the header value and the end of the body are invalid UTF-8, which JSON text can't hold
    // as it is. The listing must show the replacement character, bytes EF BF BD, in their place.
    log.Add({"POST", "/p" + std::to_string(i), {{"X-Bin", "\xff"}}, "b\xc3", 0});
  }
  // Ten bytes over the limit, to tell the stored text apart from the size that was received.
  sim::RecordedRequest big{
      "POST", "/big", {}, std::string(sim::kMaxRecordedBodyBytes + 10, 'x'), 0};
  log.Add(big);
  EXPECT_EQ(log.Size(), 3u);
  const auto listing = boost::json::parse(log.ToJson()).as_array();
  ASSERT_EQ(listing.size(), 3u);
  EXPECT_EQ(listing[0].at("path").as_string(), "/p3");
  EXPECT_EQ(listing[0].at("body").as_string(), "b\xEF\xBF\xBD");
  EXPECT_EQ(listing[0].at("headers").as_array().at(0).as_array().at(1).as_string(), "\xEF\xBF\xBD");
  // The body is cut at the limit while bodyBytes still reports the full length.
  EXPECT_EQ(listing[2].at("body").as_string().size(), sim::kMaxRecordedBodyBytes);
  EXPECT_EQ(listing[2].at("bodyBytes").as_int64(),
            static_cast<std::int64_t>(sim::kMaxRecordedBodyBytes + 10));
  log.Clear();
  EXPECT_EQ(log.ToJson(), "[]");
}

TEST(RequestLog, HoldsAtMostTenThousand) {
  sim::RequestLog log;
  // Five more than the default capacity, so /p0 to /p4 are dropped and the list begins with /p5.
  for (int i = 0; i < 10'005; ++i) log.Add({"POST", "/p" + std::to_string(i), {}, "", 0});
  EXPECT_EQ(log.Size(), 10'000u);
  EXPECT_EQ(boost::json::parse(log.ToJson()).as_array().at(0).at("path").as_string(), "/p5");
}

// The request checks, in the order a client meets them.
TEST(Responder, RefusesWrongPathMethodTokenAndBody) {
  sim::FaultTable faults;
  // The fault table is empty, so each status below comes from the request checks alone.
  sim::Responder responder(sim::ClusterModel({}), true, "s3cret", faults);
  const std::string_view good = "Bearer s3cret";
  // Differs from the good value by a trailing space only, as the token has to match exactly.
  const std::string_view bad = "Bearer s3cret ";
  const std::string_view basic = "Basic czNjcmV0";
  struct Case {
    const char* method;
    const char* target;
    // A pointer, so that null can stand for a request without any authorization.
    const std::string_view* auth;
    std::string_view body;
    unsigned status;
  };
  // Paths and bodies are compared exactly. A trailing slash, a query, another letter case, a space
  // inside the JSON or a newline after it is enough for a refusal. Under /r/ a GET without a body
  // is served, but a POST still needs the operation's own body.
  for (const Case& c : {
           Case{"POST", "/cluster/monitor", &good, "", 200},
           Case{"POST", "/broker/monitor", &good, R"({"brokerName":[]})", 200},
           Case{"POST", "/resource/monitor", &good, R"({"queueName":[]})", 200},
           Case{"POST", "/setting/read", &good, R"({"type":1})", 200},
           Case{"POST", "/cluster/monitor/", &good, "", 404},
           Case{"POST", "/Cluster/monitor", &good, "", 404},
           Case{"POST", "/cluster/monitor?x=1", &good, "", 404},
           Case{"POST", "/r/nope", &good, "", 404},
           Case{"GET", "/cluster/monitor", &good, "", 405},
           Case{"PUT", "/cluster/monitor", &good, "", 405},
           Case{"POST", "/cluster/monitor", nullptr, "", 401},
           Case{"POST", "/cluster/monitor", &bad, "", 401},
           Case{"POST", "/cluster/monitor", &basic, "", 401},
           Case{"POST", "/cluster/monitor", &good, "{}", 400},
           Case{"POST", "/broker/monitor", &good, "", 400},
           Case{"POST", "/broker/monitor", &good, R"({"brokerName": []})", 400},
           Case{"POST", "/broker/monitor", &good, R"({"queueName":[]})", 400},
           Case{"POST", "/link/lookup", &good, R"({"queueName":null})", 400},
           Case{"POST", "/setting/read", &good, R"({"type":2})", 400},
           Case{"POST", "/setting/read", &good, "{\"type\":1}\n", 400},
           // After a 301 a client repeats the call as a GET without a body.
           Case{"GET", "/r/link/lookup", &good, "", 200},
           Case{"POST", "/r/link/lookup", &good, R"({"queueName":[]})", 200},
           Case{"POST", "/r/link/lookup", &good, "", 400},
       }) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + std::string(c.body));
    const sim::ReplyPlan plan = responder.Plan({c.method, c.target, c.auth, c.body});
    EXPECT_EQ(plan.status, c.status);
    // Refusals carry a body too: an envelope that repeats the status, has null data and a message
    // other than the success text.
    ASSERT_NE(plan.body, nullptr);
    const auto reply = boost::json::parse(*plan.body);
    EXPECT_EQ(reply.at("status").as_int64(), c.status);
    // The refusal text is filled exactly when the status is not 200.
    EXPECT_EQ(plan.refusal.empty(), c.status == 200);
    if (c.status != 200) {
      EXPECT_NE(reply.at("msg").as_string(), sim::kSuccessText);
      EXPECT_TRUE(reply.at("data").is_null());
    }
  }
}

TEST(Responder, StaticRepliesAreSharedAndLiveRepliesMove) {
  sim::FaultTable faults;
  sim::Responder fixed(sim::ClusterModel({}), true, "", faults);
  sim::Responder live(sim::ClusterModel({}), false, "", faults);
  const sim::IncomingRequest request{"POST", "/link/lookup", nullptr, R"({"queueName":[]})"};
  // Compares the body pointers, not the text, so a static responder has to hand out the very same
  // object twice.
  EXPECT_EQ(fixed.Plan(request).body, fixed.Plan(request).body);
  bool moved = false;
  const std::string first = *live.Plan(request).body;
  // Each request may change the values, but a single step could leave the text as it was. Up to
  // five more replies are compared with the first.
  for (int i = 0; i < 5 && !moved; ++i) moved = *live.Plan(request).body != first;
  EXPECT_TRUE(moved);
}

}  // namespace
