#pragma once

// Decoding of JSON replies straight into plain records. Binding rules: exact-
// then-case-insensitive key match, unknown keys skipped, null leaves a field as it
// is, integers only from integer literals, float32 correctly rounded from the
// literal, any wrong JSON kind fails the whole decode, invalid UTF-8 in texts
// becomes U+FFFD.
//
//   struct Data { std::int64_t State = 0; };
//   template <> struct json::Fields<Data> {
//     static constexpr std::string_view name = "collector.Data";
//     static constexpr auto list = std::tuple{json::Field("state", &Data::State)};
//   };
//   Data d;
//   if (auto err = json::Decode(body, d)) { ... err->text ... }

#include <string_view>

#include "json/binding.hpp"
#include "json/decode_limits.hpp"
#include "sys/error.hpp"

namespace json {

namespace detail {
sys::MaybeError Decode(std::string_view body, const TypeInfo& root, void* out);
sys::MaybeError Decode(std::string_view body, const TypeInfo& root, void* out,
                       const DecodeLimits& limits, DecodeUsage& usage);
}  // namespace detail

// Decodes `body` into `out`, which should start empty (default-constructed).
// On error `out` may hold part of the reply and is not to be used.
// The parser recurses once per nesting level; a body nested to the 10000-level
// limit needs about 2 MiB of stack (8 MiB under AddressSanitizer), so decode on
// a thread with the default 8 MiB stack, not a small coroutine or fiber stack.
template <class R>
sys::MaybeError Decode(std::string_view body, R& out) {
  static_assert(detail::Record<R>, "json::Decode needs a record with json::Fields");
  return detail::Decode(body, detail::TypeTable<R>::kInfo, &out);
}

// The same within `limits`. Going beyond one fails the decode at once with a
// text naming the limit, whatever else the body holds; `usage` then says
// which limit it was.
template <class R>
sys::MaybeError Decode(std::string_view body, R& out, const DecodeLimits& limits,
                       DecodeUsage& usage) {
  static_assert(detail::Record<R>, "json::Decode needs a record with json::Fields");
  return detail::Decode(body, detail::TypeTable<R>::kInfo, &out, limits, usage);
}

}  // namespace json
