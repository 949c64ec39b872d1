#pragma once

#include <string_view>

namespace json::detail {

// Whether a reply's object key matches a field's (ASCII) key under Unicode
// simple case folding: ASCII letters of either case, plus the two non-ASCII
// letters that fold onto ASCII ones, KELVIN SIGN (onto k) and LATIN SMALL
// LETTER LONG S (onto s).
bool FoldEquals(std::string_view key, std::string_view asciiFieldKey);

}  // namespace json::detail
