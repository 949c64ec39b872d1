/*
 * Provides what the call tests share: one engine, client settings, unset variables for the trusted
 * roots and a runner that checks the reports. A global test environment makes the engine before
 * the first test and deletes it after the last, so Engine works only in between. Run hands the
 * calls to RunCalls, gathers the reports into slots by index and returns them in the order of the
 * calls.
 */
#include "call_fixture.hpp"

#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <optional>
#include <utility>

namespace common::testpeer {
namespace {

CallEngine* engine = nullptr;

class EngineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    GlobalInit();
    engine = new CallEngine();
  }
  void TearDown() override {
    delete engine;
    engine = nullptr;
  }
};
// Registered during static initialization, before the tests run; GoogleTest takes ownership of the
// object and deletes it.
const auto* const kEngineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment);

}  // namespace

CallEngine& Engine() {
  if (engine == nullptr) {
    ADD_FAILURE() << "no call engine outside the tests";
    // A reference must be returned and there is no engine to refer to, so the run ends here.
    std::abort();
  }
  return *engine;
}

ClientSettings Settings(std::string host, std::string port, std::string token, bool skipVerify) {
  ClientSettings settings;
  settings.Host = std::move(host);
  settings.Port = std::move(port);
  settings.BearerToken = std::move(token);
  settings.TLSSkipVerify = skipVerify;
  return settings;
}

void CallTest::SetUp() {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

void CallTest::TearDown() {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
}

std::vector<CallResult> CallTest::Run(const ClientSettings& settings,
                                      const std::vector<CallRequest>& calls,
                                      const CallLimits& limits) {
  const Client client(Engine(), settings);
  return Run(client, calls, limits);
}

std::vector<CallResult> CallTest::Run(const Client& client, const std::vector<CallRequest>& calls,
                                      const CallLimits& limits) {
  // Empty slots tell a call that was never reported from one that came back with an empty result.
  std::vector<std::optional<CallResult>> got(calls.size());
  RunCalls(client, calls, limits, [&](std::size_t index, CallResult&& result) {
    if (index >= got.size()) {
      ADD_FAILURE() << "index " << index << " out of range";
      return;
    }
    EXPECT_FALSE(got[index].has_value()) << "index " << index << " reported twice";
    got[index] = std::move(result);
  });
  std::vector<CallResult> results;
  for (auto& r : got) {
    EXPECT_TRUE(r.has_value()) << "a call was never reported";
    // A missing result is replaced by an empty one so that later results keep their index.
    results.push_back(r ? std::move(*r) : CallResult{});
  }
  return results;
}

int RefusingPort() {
  // Bound but never listening, and kept so for the whole run so no one else
  // takes the port: every connection to it is refused.
  static const int port = [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
    // back.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      ADD_FAILURE() << "no free port";
      return 0;
    }
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  return port;
}

}  // namespace common::testpeer
