#pragma once

#include <string>

namespace text {

// Replaces `body` with its gzip form at the default level (6). Returns false,
// leaving `body` untouched, when the compressor cannot be had.
bool GzipInPlace(std::string& body);

}  // namespace text
