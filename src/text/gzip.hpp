#pragma once

#include <string>

namespace text {

// Replaces `body` with its gzip form at the default level (6). A body of 2 MiB
// or more is compressed in pieces on several threads and becomes a stream of
// several gzip members, which readers decode as the one body. Returns false,
// leaving `body` untouched, when the compressor cannot be had.
bool GzipInPlace(std::string& body);

}  // namespace text
