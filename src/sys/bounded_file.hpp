#pragma once

#include <cstddef>
#include <string>

#include "sys/error.hpp"

namespace sys {

// Reads a whole file of at most `limit` bytes; a larger one is refused as it
// is read, however it grows meanwhile. Errors name the file, e.g.
// "open /x/a.crt: no such file or directory".
Result<std::string> ReadBoundedFile(const std::string& path, std::size_t limit);

}  // namespace sys
