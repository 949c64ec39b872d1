#pragma once

#include <string>

#include "sys/thread_pool.hpp"

namespace text {

// Replaces `body` with its gzip form at the default level (6). A body of 2 MiB
// or more is compressed in at most 8 pieces of at least 1 MiB each and becomes a stream of several
// gzip members, which readers decode as the one body; the calling thread and, with a pool, the
// pool's idle threads take the pieces side by side. Returns false, leaving `body` untouched, when
// the compressor cannot be had.
bool GzipInPlace(std::string& body, sys::ThreadPool* pool = nullptr);

}  // namespace text
