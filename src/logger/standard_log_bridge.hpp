#pragma once

#include <string_view>

#include "logger/logger.hpp"

namespace logger {

// The diagnostic notes of the HTTP components: the note gets a local
// "YYYY/MM/DD HH:MM:SS " prefix and each of its lines becomes one info entry
// without caller.
void StdLogNote(std::string_view note);
void LogNote(Logger& log, std::string_view note);

}  // namespace logger
