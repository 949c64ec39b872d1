#pragma once

#include <chrono>
#include <cstdint>

namespace sim {

// Bounds on what a client may send and how long a connection may sit idle.
inline constexpr std::uint32_t kMaxHeaderBytes = 8u << 10;
inline constexpr std::uint64_t kMaxBodyBytes = 1u << 20;
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{60};
// Long enough for a slow reader to take a 100,000-link reply.
inline constexpr std::chrono::seconds kWriteTimeout{120};
inline constexpr std::chrono::seconds kShutdownTimeout{2};

}  // namespace sim
