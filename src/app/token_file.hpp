#pragma once

#include <cstddef>
#include <string>

#include "sys/error.hpp"

namespace app {

// A token file larger than this is refused: a token is a line, not a document.
inline constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

// The token a token file holds: its content with one trailing newline
// ("\n" or "\r\n") removed. Any other byte stays, so a control character
// inside is refused when a call would send it, as with -bearer-token.
std::string TokenOfFile(std::string content);

// The bearer token held in `path`. Errors read like
// `-bearer-token-file: open /x: no such file or directory`.
sys::Result<std::string> ReadBearerTokenFile(const std::string& path);

}  // namespace app
