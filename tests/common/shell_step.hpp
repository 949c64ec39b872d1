#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace common::testpeer {

// A test peer that cannot be set up ends the test binary, saying which peer
// and why: nothing after it could be trusted.
[[noreturn]] inline void Abort(const char* peer, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", peer, what.c_str());
  std::abort();
}

// Runs a set-up command (openssl, say), quietly; a failure ends the binary.
inline void Run(const char* peer, const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) Abort(peer, "failed: " + command);
}

}  // namespace common::testpeer
