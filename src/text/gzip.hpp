#pragma once

#include <string>

#include "sys/thread_crew.hpp"

namespace text {

// Replaces `body` with its gzip form at the default level (6). A body of 2 MiB
// or more is compressed in pieces on several threads and becomes a stream of
// several gzip members, which readers decode as the one body. Returns false,
// leaving `body` untouched, when the compressor cannot be had. The pieces run
// on `crew` when one is given, else on a crew made for this call alone. With
// `spent`, the storage of the text that was compressed goes there.
bool GzipInPlace(std::string& body, sys::ThreadCrew* crew = nullptr, std::string* spent = nullptr);

}  // namespace text
