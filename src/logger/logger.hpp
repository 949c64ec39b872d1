#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/entry.hpp"
#include "logger/hook.hpp"
#include "logger/level.hpp"
#include "logger/message_text.hpp"
#include "logger/output.hpp"

namespace logger {

// The level of a call together with its call site. Converting from a Level
// picks up the caller's location, so callers write
// log.LogPrint(logger::Level::kError, ...).
struct At {
  Level level;
  std::source_location where;
  At(Level l, std::source_location w = std::source_location::current()) noexcept  // NOLINT
      : level(l), where(w) {}
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Logger {
 public:
  // Writes to standard error at level info until told otherwise; `clock`
  // stamps the time field (tests fix it).
  explicit Logger(std::shared_ptr<Output> output = StderrOutput(), Clock clock = {});
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const noexcept {
    return static_cast<int>(level) <= level_.load(std::memory_order_relaxed);
  }

  template <class... Ops>
  void LogPrint(At at, const Ops&... ops) {
    if (!Enabled(at.level)) return;
    const std::array<detail::Operand, sizeof...(Ops)> operands{detail::MakeOperand(ops)...};
    Emit(at.level, detail::PrintForm(operands), &at.where);
  }

  template <class... Ops>
  void LogLine(At at, const Ops&... ops) {
    if (!Enabled(at.level)) return;
    const std::array<detail::Operand, sizeof...(Ops)> operands{detail::MakeOperand(ops)...};
    Emit(at.level, detail::LineForm(operands), &at.where);
  }

  template <class... Ops>
  void LogFormat(At at, std::string_view format, const Ops&... ops) {
    if (!Enabled(at.level)) return;
    const std::array<detail::Operand, sizeof...(Ops)> operands{detail::MakeOperand(ops)...};
    Emit(at.level, detail::FormatForm(format, operands), &at.where);
  }

  // Writes the line at fatal level and ends the process with status 1 at once,
  // without running any clean-up.
  [[noreturn]] void LogFatal(std::string_view message,
                             std::source_location where = std::source_location::current());

  // "info" gives info, "debug" gives debug, any other text gives error.
  void SetLevel(std::string_view levelText);
  void SetLevel(Level level) noexcept;
  Level CurrentLevel() const noexcept;

  // An entry without caller: its line has no func and file fields.
  void LogNoCaller(Level level, std::string_view message);

  // Safe at any time; the next line goes to the new output.
  void SetOutput(std::shared_ptr<Output> output);
  // Every line also goes to `mirror` (null: none), after the output and in the
  // same layout. A line the output could not take but the mirror did is not
  // lost, so its failure report does not repeat it. The mirror's own failures
  // are not reported: it is meant for standard error, where reports go.
  void SetMirror(std::shared_ptr<Output> mirror);
  void AddHook(std::shared_ptr<Hook> hook);

  std::chrono::system_clock::time_point Now() const;

 private:
  void Emit(Level level, std::string message, const std::source_location* where);
  struct Failure {
    std::string error;  // the output's
    std::string line;   // the line, when no mirror has it either; else empty
  };
  // Hooks, output and mirror, under mutex_; returns the output's failure.
  std::optional<Failure> EmitLocked(Entry& entry, const std::source_location* where);

  std::atomic<int> level_{static_cast<int>(Level::kInfo)};
  Clock clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<Output> output_;
  std::shared_ptr<Output> mirror_;
  // Each hook with the bit mask of its levels, taken once at registration.
  std::vector<std::pair<unsigned, std::shared_ptr<Hook>>> hooks_;
  std::string line_;  // reused under mutex_ so a steady stream of lines does not allocate
};

// The process-wide logger; usable before Setup, when it writes to standard error.
Logger& Std();

}  // namespace logger
