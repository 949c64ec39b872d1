#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_engine.hpp"
#include "common/calls.hpp"
#include "common/client.hpp"
#include "logger/output.hpp"

namespace common::testpeer {

// Settings for a client of the API at host:port; the roots are those the
// environment names when the client is made.
ClientSettings Settings(std::string host, std::string port, std::string token = {},
                        bool skipVerify = false);

// The engine every call of a test binary runs on: made before its first test,
// ended after its last.
CallEngine& Engine();

// Keeps the log lines written while it is the logger's output.
class CapturedLines : public logger::Output {
 public:
  sys::MaybeError Write(std::string_view line) override;
  std::vector<std::string> Lines();

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Base of the call tests: the logger writes to `lines_` at level error, the
// trusted roots are unset (each test names the roots it needs before it makes
// its client), and the logger's output goes back to standard error after.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts a fresh capture; the lines so far are dropped.
  void CaptureLines();

  // Runs the calls through a client made with `settings` and returns their
  // results by index, checking that each index was reported exactly once.
  static std::vector<CallResult> Run(const ClientSettings& settings,
                                     const std::vector<CallRequest>& calls,
                                     const CallLimits& limits = {});
  static std::vector<CallResult> Run(const Client& client, const std::vector<CallRequest>& calls,
                                     const CallLimits& limits = {});

  // The one error line of the calls so far: level error and the message as given.
  void ExpectOneErrorLine(const std::string& message);

  std::shared_ptr<CapturedLines> lines_;
};

}  // namespace common::testpeer
