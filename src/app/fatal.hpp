#pragma once

#include <source_location>
#include <string>

namespace app {

// Text as is on standard error.
void WriteStderr(const std::string& text);

// A reason the process cannot go on: the fatal log line as always, and the
// same text on standard error so that a terminal or the service manager's
// status shows why the process ended. An empty reason is said to be unknown.
[[noreturn]] void Fatal(const std::string& reason,
                        std::source_location where = std::source_location::current());

}  // namespace app
