#pragma once

#include "flags/flag_set.hpp"

namespace app {

// Where the log goes unless -log.directory says otherwise, and also when the
// command line cannot be read.
inline constexpr const char* kDefaultLogDirectory = "/var/log/velko/";

// The program's command-line options with their defaults and help texts.
flags::FlagSet DefineOptions();

// The token is a secret, yet any local user can read a process's arguments
// (ps, /proc/<pid>/cmdline). Once it has been read, its bytes in the argument
// area are overwritten with '*' so it is not shown there for the life of the
// process. Reads the arguments as DefineOptions' parser does: up to "--" or
// the first non-option, every option but a switch taking the next argument
// unless it has "=value".
void HideBearerToken(int argc, char** argv);

}  // namespace app
