#pragma once

#include <array>
#include <string_view>

namespace logger {

// Lower numbers are more severe; an entry is written when its number is at or
// below the logger's current level.
enum class Level : int {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

inline constexpr std::array<Level, 7> kAllLevels = {Level::kPanic,   Level::kFatal, Level::kError,
                                                    Level::kWarning, Level::kInfo,  Level::kDebug,
                                                    Level::kTrace};

// The word written in the level field.
std::string_view LevelWord(Level level) noexcept;

}  // namespace logger
