/*
 * Turns a note into info entries, one per line. The time prefix is put before the whole note, so
 * only the first line carries it.
 */
#include "logger/standard_log_bridge.hpp"

#include <ctime>

namespace logger {
namespace {

// The prefix has 20 characters, as in "2024/03/05 07:08:09 ", well within the buffer.
void AppendNotePrefix(std::string& out, std::chrono::system_clock::time_point now) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  out.append(buffer, length);
}

}  // namespace

void LogNote(Logger& log, std::string_view note) {
  if (!log.Enabled(Level::kInfo)) return;
  std::string text;
  text.reserve(note.size() + 21);
  AppendNotePrefix(text, log.Now());
  text += note;
  // A closing newline guarantees that find succeeds for each remaining piece, so end + 1 never
  // goes past the text. An empty line inside the note still becomes an entry.
  if (text.back() != '\n') text += '\n';

  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    log.LogNoCaller(Level::kInfo, line);
    rest.remove_prefix(end + 1);
  }
}

void StdLogNote(std::string_view note) { LogNote(Std(), note); }

}  // namespace logger
