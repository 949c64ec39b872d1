#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace sys {

// The step of a call that failed, when the line reporting it begins with a
// fixed text of that step's own; kNone when it has none. The reporting layer
// renders the text, and code tells failures apart by this value only.
enum class Step {
  kNone,
  kRequest,  // making the request
  kConnect,  // connecting, the TLS handshake or sending
  kBody,     // reading the reply body
  kDecode,   // decoding the body
};

// An expected failure, carried as a value up to the layer that reports it.
// `text` is what follows the fixed text of the failing step in the line that
// reports it, so it must read well on its own.
struct Error {
  Error() = default;
  explicit Error(std::string message, Step failedStep = Step::kNone)
      : text(std::move(message)), step(failedStep) {}

  std::string text;
  Step step = Step::kNone;
};

// Empty on success.
using MaybeError = std::optional<Error>;

// A value, or the failure that kept it from being made.
template <class T>
using Result = std::variant<T, Error>;

}  // namespace sys
