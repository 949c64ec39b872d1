#pragma once

#include <sys/types.h>

#include <string>

#include "sys/error.hpp"

namespace sys {

// Makes sure the directory `dirWithSlash` (ending in "/") and the file
// dirWithSlash + name exist, reporting each step on standard output. An
// existing file is left as it is; a missing one is created empty.
MaybeError MakeFile(const std::string& dirWithSlash, const std::string& name);

// Creates `path` and every missing parent with `mode` (the file-creation mask
// applies); succeeds when it already is a directory.
MaybeError MakeDirectories(const std::string& path, mode_t mode);

}  // namespace sys
