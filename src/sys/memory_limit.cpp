/*
 * Works out how much memory the process may budget from the limits the system puts on it, and
 * reads byte sizes written as text. ReadMemoryLimits gathers the raw figures from the cgroup
 * files, getrlimit and /proc, and DefaultMemoryBudget turns such figures into one number without
 * touching the system. A limit that cannot be read or parsed counts as absent instead of as an
 * error, so the remaining ones still decide.
 */
#include "sys/memory_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <variant>

#include "sys/bounded_file.hpp"

namespace sys {
namespace {

// /proc/self/cgroup and memory.max are a few lines; /proc/self/status a few KiB.
constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

// The whole text must be digits: from_chars takes neither a sign nor leading blanks here and
// reports overflow, and the check of `end` refuses a tail as in "12a". "max" gives none too, which
// is how a cgroup without a limit is passed over.
std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view TrimLineEnd(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

// The path of the v2 cgroup, from its "0::<path>" line.
std::optional<std::string> UnifiedCgroupPath(const std::string& procSelfCgroup) {
  const auto read = ReadBoundedFile(procSelfCgroup, kMaxProcFileBytes);
  if (!std::holds_alternative<std::string>(read)) return std::nullopt;
  // `rest` and `line` point into the string that `read` holds, so the path is copied out before
  // returning.
  std::string_view rest = std::get<std::string>(read);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Dropping three characters keeps the slash: "0::/a/b" gives "/a/b". CgroupMemoryMax relies on
    // that leading slash.
    if (line.starts_with("0::/")) return std::string(line.substr(3));
  }
  return std::nullopt;
}

// VmSize from /proc/self/status, in bytes.
std::uint64_t MappedBytes() {
  const auto read = ReadBoundedFile("/proc/self/status", kMaxProcFileBytes);
  if (!std::holds_alternative<std::string>(read)) return 0;
  const std::string& status = std::get<std::string>(read);
  const std::size_t at = status.find("VmSize:");
  if (at == std::string::npos) return 0;
  std::string_view field = std::string_view(status).substr(at + 7);
  field = field.substr(0, field.find('\n'));
  while (field.starts_with(' ') || field.starts_with('\t')) field.remove_prefix(1);
  // Without the unit the number's scale is unknown, so the field counts as 0. "VmSize:\t  2048 kB"
  // has become "2048 kB" by now and gives 2048 * 1024 = 2097152.
  if (!field.ends_with(" kB")) return 0;
  return ParseDecimal(field.substr(0, field.size() - 3)).value_or(0) * 1024;
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryMax(const std::string& procSelfCgroup,
                                             const std::string& cgroupRoot) {
  std::optional<std::string> path = UnifiedCgroupPath(procSelfCgroup);
  if (!path) return std::nullopt;
  std::optional<std::uint64_t> lowest;
  // From the process's own cgroup up to the root: a parent's limit binds too.
  for (;;) {
    // "/a/b" is read as /a/b, then /a, then the empty path, which is the root's own memory.max. A
    // level that cannot be read is skipped and the climb goes on.
    const auto read = ReadBoundedFile(cgroupRoot + *path + "/memory.max", kMaxProcFileBytes);
    if (const auto* text = std::get_if<std::string>(&read)) {
      if (const std::optional<std::uint64_t> max = ParseDecimal(TrimLineEnd(*text))) {
        lowest = std::min(lowest.value_or(*max), *max);
      }
    }
    if (path->empty() || *path == "/") break;
    // The path starts with a slash until it is empty, so rfind finds one here and the loop ends.
    path->erase(path->rfind('/'));
  }
  return lowest;
}

MemoryLimits ReadMemoryLimits() {
  MemoryLimits limits;
  limits.cgroupMax = CgroupMemoryMax("/proc/self/cgroup", "/sys/fs/cgroup");
  rlimit addressSpace{};
  if (::getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
    limits.addressSpace = addressSpace.rlim_cur;
    limits.addressSpaceInUse = MappedBytes();
  }
  return limits;
}

std::uint64_t DefaultMemoryBudget(const MemoryLimits& limits) {
  std::optional<std::uint64_t> room = limits.cgroupMax;
  if (limits.addressSpace) {
    // Unsigned subtraction would wrap to a huge number if more were mapped than the limit allows;
    // taking off the smaller of the two stops at 0.
    const std::uint64_t left =
        *limits.addressSpace - std::min(*limits.addressSpace, limits.addressSpaceInUse);
    room = std::min(room.value_or(left), left);
  }
  if (!room) return kUnlimitedBudgetBytes;
  // A room of 1 GiB leaves 960 MiB and a budget of 480 MiB. With 80 MiB, half of the remaining 16
  // MiB is 8 MiB, which the minimum raises to 16 MiB.
  const std::uint64_t afterHeadroom = *room - std::min(*room, kLimitHeadroomBytes);
  return std::max(afterHeadroom / 2, kMinimumBudgetBytes);
}

std::optional<std::uint64_t> ParseByteSize(std::string_view text) {
  struct Unit {
    std::string_view name;
    unsigned shift;
  };
  constexpr std::array<Unit, 4> kUnits{{{"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}}};
  unsigned shift = 0;
  for (const Unit& unit : kUnits) {
    if (text.ends_with(unit.name)) {
      text.remove_suffix(unit.name.size());
      shift = unit.shift;
      break;
    }
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  const std::optional<std::uint64_t> count = ParseDecimal(text);
  // Checked before shifting, since the shift would silently drop high bits: for TiB the largest
  // count is 16777215, as 16777216 << 40 is 2^64.
  if (!count || *count > (~std::uint64_t{0} >> shift)) return std::nullopt;
  return *count << shift;
}

}  // namespace sys
