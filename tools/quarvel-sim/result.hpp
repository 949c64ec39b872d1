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

  bool Ok() const { return state_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() { return std::get<0>(state_); }
  const T& Value() const { return std::get<0>(state_); }
  T& operator*() { return Value(); }
  const T& operator*() const { return Value(); }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  const sys::Error& Error() const { return std::get<1>(state_); }

 private:
  std::variant<T, sys::Error> state_;
};

}  // namespace sim
