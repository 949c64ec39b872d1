#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logger/entry.hpp"

namespace logger {

// Runs under the logger's lock on every entry of the levels it names, before
// the entry is laid out.
struct Hook {
  virtual ~Hook() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual void Fire(Entry& entry) = 0;
};

// Shortens the caller's path to the part from the last `sourceComponent`
// component on, so lines do not carry the build machine's directories.
class DefaultFieldHook final : public Hook {
 public:
  explicit DefaultFieldHook(std::string sourceComponent);
  std::vector<Level> Levels() const override;
  void Fire(Entry& entry) override;

 private:
  std::string sourceComponent_;
};

// The path from the last whole `component` component on, cleaned; the path
// unchanged when there is no such component.
std::string ShortenCallerPath(const std::string& path, std::string_view component);

}  // namespace logger
