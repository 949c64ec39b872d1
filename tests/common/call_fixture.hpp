#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_engine.hpp"
#include "common/calls.hpp"
#include "common/client.hpp"

namespace common::testpeer {

// Settings for a client of the API at host:port; the roots are those the
// environment names when the client is made.
ClientSettings Settings(std::string host, std::string port, std::string token = {},
                        bool skipVerify = false);

// The engine every call of a test binary runs on: made before its first test,
// ended after its last.
CallEngine& Engine();

// A loopback port that refuses connections.
int RefusingPort();

// Base of the call tests: the trusted roots are unset (each test names the
// roots it needs before it makes its client), and unset again after.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the calls through a client made with `settings` and returns their
  // results by index, checking that each index was reported exactly once.
  static std::vector<CallResult> Run(const ClientSettings& settings,
                                     const std::vector<CallRequest>& calls,
                                     const CallLimits& limits = {});
  static std::vector<CallResult> Run(const Client& client, const std::vector<CallRequest>& calls,
                                     const CallLimits& limits = {});
};

}  // namespace common::testpeer
