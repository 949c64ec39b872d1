#pragma once

#include <string>
#include <utility>
#include <variant>

namespace sim {

// The simulator's own error value: the text is what the operator reads on
// standard error or in an admin reply.
struct Error {
  std::string text;
};

// A value or the reason there is none; the simulator never throws across its
// own files.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace sim
