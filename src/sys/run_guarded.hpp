#pragma once

#include <exception>
#include <string_view>

namespace sys {

// Runs `body`; whatever it lets escape is given to `report` (its what(), or
// "unknown exception") and goes no further, nor does anything `report` lets
// escape. True when `body` returned. The last line of defence of a thread:
// a failure ends what the thread was doing, never the thread or the process.
template <class Body, class Report>
bool RunGuarded(Body&& body, Report&& report) noexcept {
  try {
    try {
      body();
      return true;
    } catch (const std::exception& e) {
      report(std::string_view(e.what()));
    } catch (...) {
      report(std::string_view("unknown exception"));
    }
  } catch (...) {
    // The report itself failed; there is nobody left to tell.
  }
  return false;
}

}  // namespace sys
