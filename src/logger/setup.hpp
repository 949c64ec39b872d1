#pragma once

#include <string>

#include "logger/logger.hpp"

namespace logger {

inline constexpr const char* kLogDirectory = "/var/log/velko/";
inline constexpr const char* kLogFileName = "quarvel_exporter.log";
inline constexpr const char* kFallbackLogFilePath = "quarvel_exporter.log";

// Prepares dirWithSlash + name with sys::MakeFile and returns it, or the
// bare `fallback` (relative to the working directory) when that failed.
std::string initLogPath(const std::string& dirWithSlash, const std::string& name,
                        const std::string& fallback = kFallbackLogFilePath);

// Level info; the caller is reported on every entry the logging calls make.
void initStdLogger(Logger& log);

// Makes the rotating writer for `logFilePath` (dated files beside it, the link
// at it) the output of `log`.
void newLfsHook(Logger& log, const std::string& logFilePath, Clock clock = {});

}  // namespace logger
