#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace common {

// The fixed text that begins the log line of a call that failed at `step`:
// "get <path> fail :", "connect fail:", "Parse body failure :" or "Parse json
// failure :"; empty for sys::Step::kNone. `path` is the call's operation path.
std::string StepText(sys::Step step, std::string_view path);

}  // namespace common
