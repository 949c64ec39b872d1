#pragma once

#include <array>
#include <string_view>

namespace logger {

// Lower numbers are more severe; an entry is written when its number is at or
// below the logger's current level.
enum class Level : int {
  Panic = 0,
  Fatal = 1,
  Error = 2,
  Warning = 3,
  Info = 4,
  Debug = 5,
  Trace = 6
};

inline constexpr std::array<Level, 7> kAllLevels = {Level::Panic,   Level::Fatal, Level::Error,
                                                    Level::Warning, Level::Info,  Level::Debug,
                                                    Level::Trace};

// The word written in the level field.
std::string_view LevelWord(Level level) noexcept;

}  // namespace logger
