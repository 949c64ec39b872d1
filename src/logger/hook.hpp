#pragma once

#include <string>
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

// Shortens the caller's path to the part from the last "quarvel_exporter"
// component on, so lines do not carry the build machine's directories.
struct DefaultFieldHook final : Hook {
  std::vector<Level> Levels() const override;
  void Fire(Entry& entry) override;
};

// The path from the last whole "quarvel_exporter" component on, cleaned; the
// path unchanged when there is no such component.
std::string ShortenCallerPath(const std::string& path);

}  // namespace logger
