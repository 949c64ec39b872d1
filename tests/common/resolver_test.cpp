// Name lookups against a DNS server that answers one zone and swallows every
// other query, beside names the hosts file holds.
#include "common/resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/call_engine.hpp"
#include "common/calls.hpp"
#include "common/client.hpp"
#include "dns_peer.hpp"
#include "https_peer.hpp"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::HasSubstr;

// "localhost" is in the hosts file of every machine; the DNS peer never
// answers names under silent.test.
constexpr const char* kHostsName = "localhost";

std::string Silent(const std::string& label) { return label + ".silent.test"; }

// What the lookups answered, by host, as they came.
class Answers {
 public:
  Resolver::Done For(const std::string& host) {
    return [this, host](const sys::MaybeError& error, const Resolver::Addresses& addresses) {
      const std::lock_guard lock(mutex_);
      std::string text = error ? error->text : "";
      if (!error) {
        for (const auto& address : addresses)
          text += (text.empty() ? "" : " ") + address.to_string();
      }
      byHost_.emplace(host, text);
      ++count_;
      arrived_.notify_all();
    };
  }
  // Waits until `count` answers came in all, and returns them.
  std::multimap<std::string, std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return count_ >= count; });
    return byHost_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::multimap<std::string, std::string> byHost_;
  std::size_t count_ = 0;
};

std::vector<std::string> Texts(const std::multimap<std::string, std::string>& answers,
                               const std::string& host) {
  std::vector<std::string> texts;
  for (auto [at, end] = answers.equal_range(host); at != end; ++at) texts.push_back(at->second);
  return texts;
}

class Lookups : public ::testing::Test {
 protected:
  // Queries are sent again every few milliseconds, so a lookup left running
  // shows at the DNS peer soon.
  CallEngine& Engine(std::size_t perOwner = 4, std::size_t names = 256) {
    CallEngine::Options options{.ioThreads = 2};
    options.lookups = {.servers = dns_.Address(),
                       .queryTimeout = 20ms,
                       .queryTries = 50,
                       .maxNames = names,
                       .maxNamesPerOwner = perOwner};
    engine_ = std::make_unique<CallEngine>(options);
    return *engine_;
  }

  testpeer::DnsPeer dns_{"answered.test"};
  Answers answers_;  // outlives the engine: calls it still runs are dropped
  std::unique_ptr<CallEngine> engine_;
  const int firstOwner_ = 0;
  const int secondOwner_ = 0;
};

TEST_F(Lookups, OneOwnersSilentNamesLeaveTheOthersTheirShare) {
  Resolver& resolver = Engine(4, 7).Lookups();
  const Clock::time_point never = Clock::now() + 1h;
  // The first owner asks for more silent names than its share of four:
  // beyond it, it is refused at once. A name it already waits for is shared
  // and takes no more of its share.
  for (int i = 0; i < 6; ++i) {
    const std::string host = Silent("n" + std::to_string(i));
    resolver.Find(host, {&firstOwner_, never}, answers_.For(host));
  }
  resolver.Find(Silent("n0"), {&firstOwner_, never}, answers_.For(Silent("n0")));
  auto answered = answers_.WaitFor(2);
  EXPECT_THAT(Texts(answered, Silent("n4")),
              Each("lookup n4.silent.test: too many lookups at once"));
  EXPECT_THAT(Texts(answered, Silent("n5")),
              Each("lookup n5.silent.test: too many lookups at once"));
  for (int i = 0; i < 4; ++i) dns_.WaitForQueryOf(Silent("n" + std::to_string(i)));
  // A name the hosts file holds is answered whatever the owner holds.
  resolver.Find(kHostsName, {&firstOwner_, never}, answers_.For("hosts name, full share"));
  EXPECT_THAT(Texts(answers_.WaitFor(3), "hosts name, full share"), Each(HasSubstr("127.0.0.1")));

  // While those four get no answer, another owner's names resolve, from the
  // hosts file and from DNS alike.
  for (const std::string host : {kHostsName, "b.answered.test", "c.answered.test"}) {
    resolver.Find(host, {&secondOwner_, never}, answers_.For(host));
  }
  answered = answers_.WaitFor(6);
  EXPECT_THAT(Texts(answered, kHostsName), Each(HasSubstr("127.0.0.1")));
  EXPECT_THAT(Texts(answered, "b.answered.test"), Each("127.0.0.1"));
  EXPECT_THAT(Texts(answered, "c.answered.test"), Each("127.0.0.1"));

  // The process-wide cap of seven names holds for every owner, within its
  // share or not.
  for (const std::string label : {"b0", "b1", "b2", "b3"}) {
    resolver.Find(Silent(label), {&secondOwner_, never}, answers_.For(Silent(label)));
  }
  answered = answers_.WaitFor(7);
  EXPECT_THAT(Texts(answered, Silent("b3")),
              Each("lookup b3.silent.test: too many lookups at once"));
  EXPECT_EQ(answered.size(), 7u) << "a silent name was answered or refused";
}

TEST_F(Lookups, NoQueryIsSentAfterTheLatestDeadlineOfItsCallers) {
  Resolver& resolver = Engine().Lookups();
  const Clock::time_point start = Clock::now();
  const Clock::time_point early = start + 150ms;
  const Clock::time_point late = start + 300ms;
  // Two callers of one name, and a name whose only caller gives up early.
  resolver.Find(Silent("shared"), {&firstOwner_, early}, answers_.For("shared, early"));
  resolver.Find(Silent("shared"), {&secondOwner_, late}, answers_.For("shared, late"));
  resolver.Find(Silent("alone"), {&firstOwner_, early}, answers_.For("alone"));
  auto answered = answers_.WaitFor(3);
  EXPECT_THAT(Texts(answered, "shared, early"), Each("lookup shared.silent.test: timed out"));
  EXPECT_THAT(Texts(answered, "shared, late"), Each("lookup shared.silent.test: timed out"));
  EXPECT_THAT(Texts(answered, "alone"), Each("lookup alone.silent.test: timed out"));
  EXPECT_GE(Clock::now(), late);

  // A lookup started now watches the peer until a deadline the test sets:
  // a query of the other names sent again meanwhile would come after its
  // first query.
  resolver.Find(Silent("watch"), {&firstOwner_, Clock::now() + 600ms}, answers_.For("watch"));
  answers_.WaitFor(4);
  const std::vector<std::string> names = dns_.SwallowedNames();
  const auto watching = std::find(names.begin(), names.end(), Silent("watch"));
  ASSERT_NE(watching, names.end());
  EXPECT_THAT(std::vector<std::string>(watching, names.end()), Each(Silent("watch")));

  // What the dropped lookups held of the owner's share is free again.
  for (int i = 0; i < 4; ++i) {
    const std::string host = "x" + std::to_string(i) + ".answered.test";
    resolver.Find(host, {&firstOwner_, Clock::now() + 1h}, answers_.For(host));
  }
  answered = answers_.WaitFor(8);
  for (int i = 0; i < 4; ++i) {
    EXPECT_THAT(Texts(answered, "x" + std::to_string(i) + ".answered.test"), Each("127.0.0.1"));
  }
}

TEST_F(Lookups, QueriesThatRunOutOfTriesFailBeforeTheDeadline) {
  CallEngine::Options options{.ioThreads = 1};
  options.lookups = {.servers = dns_.Address(), .queryTimeout = 10ms, .queryTries = 1};
  engine_ = std::make_unique<CallEngine>(options);
  engine_->Lookups().Find(Silent("gone"), {&firstOwner_, Clock::now() + 1h}, answers_.For("gone"));
  EXPECT_THAT(Texts(answers_.WaitFor(1), "gone"),
              Each("lookup gone.silent.test: temporary failure in name resolution"));
}

// Two clusters on one engine: the first one's API redirects every call to a
// name of its own that DNS never answers.
TEST_F(Lookups, AnotherClustersCallsSucceedWhileOneClustersRedirectsNameSilentNames) {
  testpeer::HttpsPeer peer;
  CallEngine& engine = Engine(4);
  const std::string port = std::to_string(peer.Port());
  // The peer's certificate names neither host: verification is off.
  const Client redirecting(engine, {"127.0.0.1", port, "", true, {}});
  const Client named(engine, {kHostsName, port, "", true, {}});

  std::vector<std::string> paths;
  for (int i = 0; i < 13; ++i)
    paths.push_back("/redirect-to-host/" + Silent("r" + std::to_string(i)));
  std::vector<CallRequest> redirected;
  for (const std::string& path : paths) redirected.push_back({path, ""});
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> refused;
  StartCalls(redirecting, redirected, {.timeout = 1h}, [&](std::size_t, CallResult&& result) {
    const std::lock_guard lock(mutex);
    refused.push_back(result.error ? result.error->text : "answered");
    arrived.notify_all();
  });
  {
    // The cluster's share holds four of its names; the other calls are
    // refused their lookup at once.
    std::unique_lock lock(mutex);
    arrived.wait(lock, [&] { return refused.size() == 9; });
    EXPECT_THAT(refused, Each(HasSubstr(": too many lookups at once")));
  }
  std::size_t waiting = 0;
  for (int i = 0; i < 13; ++i) {
    const std::string host = Silent("r" + std::to_string(i));
    const auto names = dns_.SwallowedNames();
    if (std::find(names.begin(), names.end(), host) != names.end()) ++waiting;
  }
  EXPECT_LE(waiting, 4u);

  const std::vector<CallRequest> probe(13, CallRequest{"/echo", "{}"});
  std::size_t succeeded = 0;
  RunCalls(named, probe, {.timeout = 1h}, [&](std::size_t, CallResult&& result) {
    EXPECT_FALSE(result.error) << result.error->text;
    if (!result.error && result.httpStatus == 200) ++succeeded;
  });
  EXPECT_EQ(succeeded, 13u);
  engine_.reset();  // drops the calls still waiting, before what they report to goes
}

}  // namespace
}  // namespace common
