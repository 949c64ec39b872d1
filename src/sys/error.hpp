#pragma once

#include <optional>
#include <string>

namespace sys {

// An expected failure, carried as a value. Its text is what follows the fixed
// prefix of the log line that reports it, so it must read well on its own.
struct Error {
  std::string text;
};

// Empty on success.
using MaybeError = std::optional<Error>;

}  // namespace sys
