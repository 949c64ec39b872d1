/*
 * Turns a logging call into one laid-out line and hands it to the output and the mirror. Emit
 * stamps the entry and takes mutex_; EmitLocked then runs the hooks, lays the entry out and writes
 * it. What may be slow, reporting a failed write and the output's leftover work, follows after the
 * lock is released. The level is an atomic outside that lock, so a disabled call costs one load.
 */
#include "logger/logger.hpp"

#include "logger/scoped_field.hpp"

#include <unistd.h>

#include <cstdlib>

#include "logger/caller.hpp"
#include "logger/failure_report.hpp"
#include "logger/layout.hpp"

namespace logger {
namespace {

FailureReports& StderrReports() {
  static FailureReports reports(STDERR_FILENO);
  return reports;
}

}  // namespace

Logger::Logger(std::shared_ptr<Output> output, Clock clock)
    : clock_(std::move(clock)), output_(std::move(output)) {}

std::chrono::system_clock::time_point Logger::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

void Logger::SetLevel(std::string_view levelText) {
  if (levelText == "info") {
    SetLevel(Level::kInfo);
  } else if (levelText == "debug") {
    SetLevel(Level::kDebug);
  } else {
    SetLevel(Level::kError);
  }
}

void Logger::SetLevel(Level level) noexcept {
  // Relaxed order is enough because no other data is published through the level; another thread
  // may act on the old one for a moment.
  level_.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level Logger::CurrentLevel() const noexcept {
  return static_cast<Level>(level_.load(std::memory_order_relaxed));
}

void Logger::SetOutput(std::shared_ptr<Output> output) {
  const std::lock_guard lock(mutex_);
  output_ = std::move(output);
}

void Logger::SetMirror(std::shared_ptr<Output> mirror) {
  const std::lock_guard lock(mutex_);
  mirror_ = std::move(mirror);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  unsigned mask = 0;
  // One bit per level number: a hook for kError (2) and kInfo (4) gets the mask 4 + 16 = 20.
  for (const Level level : hook->Levels()) mask |= 1u << static_cast<int>(level);
  const std::lock_guard lock(mutex_);
  hooks_.emplace_back(mask, std::move(hook));
}

void Logger::LogFatal(std::string_view message, std::source_location where) {
  if (Enabled(Level::kFatal)) Emit(Level::kFatal, std::string(message), &where);
  // Like an immediate exit: no destructors, no atexit handlers, no flushing.
  std::_Exit(1);
}

void Logger::LogNoCaller(Level level, std::string_view message) {
  if (!Enabled(level)) return;
  Emit(level, std::string(message), nullptr);
}

void Logger::Emit(Level level, std::string message, const std::source_location* where) {
  Entry entry;
  entry.level = level;
  entry.message = std::move(message);
  entry.time = std::chrono::floor<std::chrono::seconds>(Now());
  entry.fields = ScopedField::Current();

  std::optional<Failure> failure;
  std::shared_ptr<Output> pending;
  {
    const std::lock_guard lock(mutex_);
    failure = EmitLocked(entry, where);
    // The copied pointer keeps this output alive if SetOutput replaces it before its work has run.
    if (output_ && output_->HasPendingWork()) pending = output_;
  }
  // Both once the lock is free, so that a slow standard error or file
  // system holds up no other thread's logging.
  if (failure) StderrReports().Report(failure->error, failure->line);
  if (pending) pending->RunPendingWork();
}

std::optional<Logger::Failure> Logger::EmitLocked(Entry& entry, const std::source_location* where) {
  // Copied first, so a hook that changes entry.level does not alter which later hooks run.
  const Level level = entry.level;
  if (where != nullptr) {
    entry.caller = Caller{TrimFunctionName(where->function_name()), where->file_name(),
                          static_cast<unsigned>(where->line())};
  }
  for (const auto& [mask, hook] : hooks_) {
    if ((mask & (1u << static_cast<int>(level))) != 0) hook->Fire(entry);
  }
  line_.clear();
  AppendLine(line_, entry);
  if (!output_) return std::nullopt;
  auto error = output_->Write(line_);
  // Written before the output's error is looked at, so the mirror gets the line whether or not the
  // output took it.
  const bool mirrored = mirror_ && !mirror_->Write(line_);
  if (!error) return std::nullopt;
  // The line is copied because the next entry overwrites line_ as soon as the lock is free.
  return Failure{std::move(error->text), mirrored ? std::string() : line_};
}

Logger& Std() {
  // Never destroyed: threads may still log while the process exits.
  static Logger* const log = new Logger();
  return *log;
}

}  // namespace logger
