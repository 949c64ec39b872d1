#pragma once

#include <utility>
#include <variant>

#include "sys/error.hpp"

namespace sim {

// A value or the reason there is none; the simulator never throws across its
// own files. The error's text is what the user reads on standard error or in
// an admin reply.
template <typename T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(sys::Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const sys::Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, sys::Error> state_;
};

}  // namespace sim
