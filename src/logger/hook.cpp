/*
 * Makes an entry's source path start at a chosen directory component. Fire hands the caller's path
 * to ShortenCallerPath, which splits it at the slashes, looks for the component from the right and
 * has CleanRelative rejoin the tail. A path without that component, or an entry without a caller,
 * is left as it was.
 */
#include "logger/hook.hpp"

#include <string_view>
#include <utility>

namespace logger {
namespace {

// Lexical cleaning of a relative path: empty and "." components dropped, ".."
// taking away the component before it.
std::string CleanRelative(const std::vector<std::string_view>& components) {
  std::vector<std::string_view> kept;
  for (const std::string_view c : components) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." with no component left to take away is kept, so "logger/../../a" becomes "../a".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else {
        kept.push_back(c);
      }
      continue;
    }
    kept.push_back(c);
  }
  if (kept.empty()) return ".";
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

}  // namespace

std::string ShortenCallerPath(const std::string& path, std::string_view component) {
  std::vector<std::string_view> components;
  std::string_view rest(path);
  while (true) {
    const std::size_t slash = rest.find('/');
    components.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Going backwards finds the last match: for component "src", "/b/src/x/src/a.cpp" gives
  // "src/a.cpp". Whole components are compared, so "mysrc" does not match.
  for (std::size_t i = components.size(); i-- > 0;) {
    if (components[i] == component) {
      return CleanRelative({components.begin() + static_cast<std::ptrdiff_t>(i), components.end()});
    }
  }
  return path;
}

DefaultFieldHook::DefaultFieldHook(std::string sourceComponent)
    : sourceComponent_(std::move(sourceComponent)) {}

std::vector<Level> DefaultFieldHook::Levels() const {
  return {kAllLevels.begin(), kAllLevels.end()};
}

void DefaultFieldHook::Fire(Entry& entry) {
  if (!entry.caller) return;
  entry.caller->file = ShortenCallerPath(entry.caller->file, sourceComponent_);
}

}  // namespace logger
