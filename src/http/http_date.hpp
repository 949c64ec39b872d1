#pragma once

#include <chrono>
#include <string>

namespace http::detail {

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace http::detail
