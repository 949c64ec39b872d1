#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "json/json.hpp"

namespace collector {

// A record name usable as a template argument, so each reply record keeps the
// name that decoding errors show ("field Cluster.status").
template <std::size_t N>
struct RecordName {
  std::array<char, N - 1> text{};
  constexpr RecordName(const char (&name)[N]) { std::copy_n(name, N - 1, text.begin()); }
};

// The envelope every management API reply comes in. `Data` is one object or a
// list of objects, depending on the operation.
template <RecordName Name, class DataRecord>
struct Reply {
  std::int64_t Status = 0;  // decoded, never consulted
  std::string Msg;          // compared with the success text
  DataRecord Data;
  bool operator==(const Reply&) const = default;
};

}  // namespace collector

template <collector::RecordName Name, class DataRecord>
struct json::Fields<collector::Reply<Name, DataRecord>> {
  using R = collector::Reply<Name, DataRecord>;

 private:
  static constexpr std::string_view kPackage = "collector.";
  static constexpr auto kQualified = [] {
    std::array<char, kPackage.size() + Name.text.size()> out{};
    std::copy(kPackage.begin(), kPackage.end(), out.begin());
    std::copy(Name.text.begin(), Name.text.end(), out.begin() + kPackage.size());
    return out;
  }();

 public:
  static constexpr std::string_view name{kQualified.data(), kQualified.size()};
  static constexpr auto list =
      std::tuple{json::Field("status", &R::Status), json::Field("msg", &R::Msg),
                 json::Field("data", &R::Data)};
};
