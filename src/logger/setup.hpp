#pragma once

#include <string>

#include "logger/logger.hpp"

namespace logger {

// Where the process-wide logger writes, chosen by the program.
struct SetupOptions {
  std::string directory;     // ends with "/"
  std::string fileName;      // the link inside `directory`
  std::string fallbackPath;  // used, relative to the working directory, when
                             // directory + fileName cannot be prepared
  // Caller paths are shortened to the part from the last component of this
  // name on (see DefaultFieldHook).
  std::string sourceComponent;
  // Every line also goes to standard error, in the same layout.
  bool mirrorToStderr = false;
};

// Chooses and prepares the log file path, points the process-wide logger at the
// rotating log file beside it and registers DefaultFieldHook. Runs once; later
// calls change nothing.
void Setup(const SetupOptions& options);

// The path Setup chose; empty before Setup.
const std::string& LogFilePath();

// Prepares dirWithSlash + name with sys::MakeFile and returns it, or the
// bare `fallback` (relative to the working directory) when that failed.
std::string initLogPath(const std::string& dirWithSlash, const std::string& name,
                        const std::string& fallback);

// Level info; the caller is reported on every entry the logging calls make.
void initStdLogger(Logger& log);

// Makes the rotating writer for `logFilePath` (dated files beside it, the link
// at it) the output of `log`.
void newLfsHook(Logger& log, const std::string& logFilePath, Clock clock = {});

}  // namespace logger
