#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sys {

// An expected failure, carried as a value up to the layer that reports it.
// `text` is what follows the fixed prefix of the log line that reports it, so
// it must read well on its own. `step` is that prefix when the failing step
// has one of its own ("connect fail:", "Parse json failure :"), empty
// otherwise; the reporting layer writes step and text together.
struct Error {
  Error() = default;
  explicit Error(std::string message, std::string failedStep = {})
      : text(std::move(message)), step(std::move(failedStep)) {}

  std::string text;
  std::string step;
};

// Empty on success.
using MaybeError = std::optional<Error>;

// A value, or the failure that kept it from being made.
template <class T>
using Result = std::variant<T, Error>;

}  // namespace sys
