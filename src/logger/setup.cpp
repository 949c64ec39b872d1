/*
 * Prepares the log path and wires up the process-wide logger. Setup settles the path first,
 * because newLfsHook derives both the link and the dated file names from it, and then adds the
 * field hook and the optional mirror.
 */
#include "logger/setup.hpp"

#include <mutex>

#include "logger/base_time.hpp"
#include "logger/rotating_writer.hpp"
#include "sys/make_file.hpp"

namespace logger {
namespace {

// Written once by Setup before any other thread exists, read afterwards.
std::string& MutableLogFilePath() {
  // Never deleted, so the path can still be read while static objects are destroyed at exit.
  static std::string* path = new std::string();
  return *path;
}

}  // namespace

std::string initLogPath(const std::string& dirWithSlash, const std::string& name,
                        const std::string& fallback) {
  // MakeFile returns an error on failure, so a true result means the fallback.
  if (sys::MakeFile(dirWithSlash, name)) return fallback;
  return dirWithSlash + name;
}

void initStdLogger(Logger& log) { log.SetLevel(Level::kInfo); }

void newLfsHook(Logger& log, const std::string& logFilePath, Clock clock) {
  RotationOptions options;
  options.linkName = logFilePath;
  options.rotationTime = std::chrono::hours(24);
  options.clock = clock ? std::move(clock) : Clock([] { return BaseTime{}.Now(); });
  options.maxAge = std::chrono::hours(240);
  options.rotationSize = 104857600;
  // A 24-hour rotation cuts the time to midnight, so %H gives "00", as in ".2024030500".
  auto created = RotatingWriter::Create(logFilePath + ".%Y%m%d%H", std::move(options));
  if (!created.writer) {
    // The logger keeps its previous output, which also takes this message.
    log.LogFormat(Level::kError, "config local file system for logger error: %v", created.error);
    return;
  }
  log.SetOutput(std::move(created.writer));
}

const std::string& LogFilePath() { return MutableLogFilePath(); }

void Setup(const SetupOptions& options) {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished.
  std::call_once(once, [&options] {
    MutableLogFilePath() = initLogPath(options.directory, options.fileName, options.fallbackPath);
    initStdLogger(Std());
    newLfsHook(Std(), MutableLogFilePath());
    Std().AddHook(std::make_shared<DefaultFieldHook>(options.sourceComponent));
    if (options.mirrorToStderr) Std().SetMirror(StderrOutput());
  });
}

}  // namespace logger
