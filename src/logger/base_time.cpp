/*
 * Derives a clock reading that lags real time by an amount taken from the local hour and second.
 */
#include "logger/base_time.hpp"

#include <ctime>

namespace logger {

std::chrono::system_clock::time_point BaseTime::ReadingAt(std::chrono::system_clock::time_point t) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t seconds = std::chrono::system_clock::to_time_t(whole);
  std::tm local{};
  localtime_r(&seconds, &local);
  // At 23:59:59 local time this subtracts 23 + 59 = 82 seconds, giving 23:58:37.
  return whole - std::chrono::seconds(local.tm_hour) - std::chrono::seconds(local.tm_sec);
}

std::chrono::system_clock::time_point BaseTime::Now() const {
  return ReadingAt(std::chrono::system_clock::now());
}

}  // namespace logger
