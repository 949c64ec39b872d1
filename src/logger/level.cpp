/*
 * Turns a level into the lowercase word that stands in a line's level field; a number outside the
 * seven levels gives "unknown".
 */
#include "logger/level.hpp"

namespace logger {

std::string_view LevelWord(Level level) noexcept {
  switch (level) {
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
    case Level::Error:
      return "error";
    case Level::Warning:
      return "warning";
    case Level::Info:
      return "info";
    case Level::Debug:
      return "debug";
    case Level::Trace:
      return "trace";
  }
  return "unknown";
}

}  // namespace logger
