#pragma once

#include <string>
#include <string_view>

namespace text {

// True for the characters Quote keeps as they are: Unicode categories L, M,
// N, P, S and the ASCII space.
bool IsPrintable(char32_t codePoint);

// Quotes `value`: double quotes around it,
// \" and \\ escaped, \a \b \f \n \r \t \v for those controls, \xHH for other
// controls, DEL and bytes that are not valid UTF-8, \uHHHH or \UHHHHHHHH for
// other unprintable characters; printable characters are kept as UTF-8.
// Log lines, flag messages and writer errors all depend on this exact form.
std::string Quote(std::string_view value);

// Appends the quoted form of `value` to `out`.
void AppendQuoted(std::string& out, std::string_view value);

}  // namespace text
