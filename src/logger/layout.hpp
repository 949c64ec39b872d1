#pragma once

#include <string>
#include <string_view>

#include "logger/entry.hpp"

namespace logger {

// True when the value must be quoted: anything but ASCII letters, digits and
// - . _ / @ ^ +.
bool NeedsQuoting(std::string_view value) noexcept;

// Appends "time=... level=... msg=... [key=value ...] func=... file=...\n" for
// the entry; msg, the further fields, func and file only when present.
void AppendLine(std::string& out, const Entry& entry);

// RFC 3339 local time with whole seconds, "Z" at offset zero.
void AppendRfc3339(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace logger
