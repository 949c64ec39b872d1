#pragma once

#include <string>
#include <string_view>

namespace common {

// The fixed texts that begin the log line of each failing step of a call;
// they travel as the step of the call's error.
inline constexpr std::string_view kConnectFail = "connect fail:";
inline constexpr std::string_view kBodyFail = "Parse body failure :";
// "get <path> fail :"
std::string RequestFailPrefix(std::string_view path);

}  // namespace common
