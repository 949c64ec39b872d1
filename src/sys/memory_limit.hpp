#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sys {

// The memory limits the process runs under, each absent when there is none.
struct MemoryLimits {
  // memory.max of its cgroup or of the nearest ancestor that sets one
  // (cgroup v2), the lowest of them.
  std::optional<std::uint64_t> cgroupMax;
  // The soft RLIMIT_AS, and the address space mapped when it was read
  // (thread stacks and the allocator's reservations count against it
  // without being memory).
  std::optional<std::uint64_t> addressSpace;
  std::uint64_t addressSpaceInUse = 0;
};

// What the default budget leaves the process besides it, and the budget
// when no limit applies.
inline constexpr std::uint64_t kLimitHeadroomBytes = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kUnlimitedBudgetBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMinimumBudgetBytes = std::uint64_t{16} << 20;

// The lowest memory.max on the way from the cgroup v2 that `procSelfCgroup`
// (a /proc/<pid>/cgroup file) names up to the root, read under `cgroupRoot`
// (where the v2 hierarchy is mounted). None when the file names no v2 cgroup,
// or when no memory.max on the way is readable or sets a limit ("max"):
// a layout whose memory controller is not on v2 has none.
std::optional<std::uint64_t> CgroupMemoryMax(const std::string& procSelfCgroup,
                                             const std::string& cgroupRoot);

// This process's limits, from /proc/self/cgroup under /sys/fs/cgroup, the
// soft RLIMIT_AS and VmSize.
MemoryLimits ReadMemoryLimits();

// The budget for a process under `limits`: half of what the tightest limit
// leaves after kLimitHeadroomBytes (for an address-space limit, after what is
// mapped already), at least kMinimumBudgetBytes; kUnlimitedBudgetBytes
// without a limit. Half, because what the budget counts is not all a scrape
// holds: the samples made of the replies and the answer written from them
// come on top, in the same order of size.
std::uint64_t DefaultMemoryBudget(const MemoryLimits& limits);

// A number of bytes: decimal digits, optionally followed by one of the
// units KiB, MiB, GiB, TiB (powers of 1024). None for anything else or
// a value beyond 64 bits.
std::optional<std::uint64_t> ParseByteSize(std::string_view text);

}  // namespace sys
