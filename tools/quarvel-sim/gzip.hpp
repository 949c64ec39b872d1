#pragma once

#include <string>
#include <string_view>

namespace sim {

// The gzip member of `data` at the default level.
std::string Gzip(std::string_view data);

}  // namespace sim
