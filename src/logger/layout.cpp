/*
 * Turns an entry into one line of key=value text. AppendLine fixes the field order and appends to
 * the caller's string, passing the message, field values and function name through AppendValue,
 * which quotes them only where NeedsQuoting asks for it. Field keys are written as they are. The
 * time is laid out by AppendRfc3339 in the process's local zone.
 */
#include "logger/layout.hpp"

#include <ctime>

#include "text/append_integer.hpp"
#include "text/quote.hpp"

namespace logger {
namespace {

void AppendValue(std::string& out, std::string_view value) {
  if (NeedsQuoting(value)) {
    text::AppendQuoted(out, value);
  } else {
    out += value;
  }
}

// Expects 0 to 99: 7 gives "07", while 100 would push the first character past '9'.
void AppendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10);
  out += static_cast<char>('0' + value % 10);
}

}  // namespace

bool NeedsQuoting(std::string_view value) noexcept {
  for (const char c : value) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' ||
                       c == '+';
    if (!plain) return true;
  }
  // An empty value stays unquoted, so its field ends right after the "=".
  return false;
}

void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point time) {
  // Rounding down, not towards zero, keeps times before 1970 in their own second: -0.5 s becomes
  // -1, not 0.
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
  std::tm local{};
  localtime_r(&seconds, &local);
  const int year = local.tm_year + 1900;
  // Splitting into two halves works only for years of up to four digits: 2024 is written as 20 and
  // 24, year 33 as 00 and 33.
  if (year >= 0 && year <= 9999) {
    AppendTwoDigits(out, year / 100);
    AppendTwoDigits(out, year % 100);
  } else {
    text::AppendInteger(out, year);
  }
  out += '-';
  AppendTwoDigits(out, local.tm_mon + 1);
  out += '-';
  AppendTwoDigits(out, local.tm_mday);
  out += 'T';
  AppendTwoDigits(out, local.tm_hour);
  out += ':';
  AppendTwoDigits(out, local.tm_min);
  out += ':';
  AppendTwoDigits(out, local.tm_sec);
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
    return;
  }
  // The sign is written apart from the digits, which AppendTwoDigits needs non-negative: -210
  // minutes gives "-03:30".
  const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  out += offsetMinutes < 0 ? '-' : '+';
  AppendTwoDigits(out, static_cast<int>(magnitude / 60));
  out += ':';
  AppendTwoDigits(out, static_cast<int>(magnitude % 60));
}

void AppendLine(std::string& out, const Entry& entry) {
  out += "time=\"";
  AppendRfc3339(out, entry.time);
  out += "\" level=";
  out += LevelWord(entry.level);
  if (!entry.message.empty()) {
    out += " msg=";
    AppendValue(out, entry.message);
  }
  for (const auto& [key, value] : entry.fields) {
    out += ' ';
    out += key;
    out += '=';
    AppendValue(out, value);
  }
  if (entry.caller) {
    if (!entry.caller->function.empty()) {
      out += " func=";
      AppendValue(out, entry.caller->function);
    }
    // The ":" always forces quotes, and neither it nor the digits are escaped,
    // so the line number goes inside the quoted path.
    out += " file=";
    text::AppendQuoted(out, entry.caller->file);
    out.pop_back();
    out += ':';
    text::AppendInteger(out, entry.caller->line);
    out += '"';
  }
  out += '\n';
}

}  // namespace logger
