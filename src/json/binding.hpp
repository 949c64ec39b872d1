#pragma once

// How decodable records describe themselves. A record lists its fields once in
// json::Fields<R>; from that list the templates below build one table per
// record, and the decoder (decode.cpp) walks those tables at run time, so the
// parser and its handler are compiled once for all records. Fields are reached
// by their byte offset rather than through one accessor function per field: an
// indirect call per key cost a quarter of the decode time. The tables are
// filled during static initialisation, so decode nothing before main().

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

// Specialise for each decodable record R:
//   template <> struct json::Fields<R> {
//     static constexpr std::string_view name = "collector.R";  // optional, for messages
//     static constexpr auto list = std::tuple{json::Field("key", &R::Member), ...};
//   };
// Member types: std::int64_t, float, std::string, another record, std::vector of a record.
// Keys are ASCII.
template <class R>
struct Fields;

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  constexpr Field(std::string_view k, M R::*m) : key(k), member(m) {}
};

namespace detail {

enum class Kind : std::uint8_t { kInt, kFloat, kString, kRecord, kVector };

struct RecordInfo;

// Element access for std::vector<Record> without knowing Record.
struct VectorOps {
  // Pointer to element i; i may equal the size, which appends a zero element.
  // When the storage must grow for it by more than `room` bytes, appends
  // nothing and returns null; otherwise adds the growth to `grownBytes`.
  void* (*at)(void* vec, std::size_t i, std::size_t room, std::size_t& grownBytes);
  // The bytes `at(vec, i, ...)` would grow the storage by.
  std::size_t (*growth)(const void* vec, std::size_t i);
  void (*truncate)(void* vec, std::size_t size);
};

struct TypeInfo {
  Kind kind;
  const RecordInfo* record = nullptr;  // Record: the record; Vector: the element record
  const VectorOps* vector = nullptr;   // Vector only
  const TypeInfo* element = nullptr;   // Vector only
};

struct FieldInfo {
  std::string_view key;
  const TypeInfo* type;
  std::ptrdiff_t offset;  // of the member within the record
};

struct RecordInfo {
  std::string_view name;  // qualified, as messages print a type: "collector.Cluster"
  const FieldInfo* fields;
  std::size_t count;
};

template <class R>
concept Record = requires {
  Fields<R>::list;
};

template <class R>
constexpr std::string_view RecordName() {
  if constexpr (requires { Fields<R>::name; }) {
    return Fields<R>::name;
  } else {
    return "record";
  }
}

constexpr bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <class T>
struct TypeTable;

template <class R>
struct RecordTable {
  static constexpr std::size_t kCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(Fields<R>::list)>>;

  static const R& Probe() {
    static const R probe{};
    return probe;
  }

  template <std::size_t I>
  static FieldInfo MakeField() {
    constexpr auto kField = std::get<I>(Fields<R>::list);
    static_assert(IsAscii(kField.key), "json field keys must be ASCII");
    using Member = std::remove_cvref_t<decltype(static_cast<R*>(nullptr)->*kField.member)>;
    const R& probe = Probe();
    const auto offset = reinterpret_cast<const char*>(&(probe.*kField.member)) -
                        reinterpret_cast<const char*>(&probe);
    return FieldInfo{kField.key, &TypeTable<Member>::kInfo, offset};
  }

  // A plain array, so that its address is a constant and `kInfo` can be one too.
  template <class Sequence>
  struct Table;
  template <std::size_t... I>
  struct Table<std::index_sequence<I...>> {
    static inline const FieldInfo kFields[sizeof...(I) == 0 ? 1 : sizeof...(I)] = {
        MakeField<I>()...};
  };

  static constexpr RecordInfo kInfo{RecordName<R>(),
                                    Table<std::make_index_sequence<kCount>>::kFields, kCount};
};

template <class T>
struct TypeTable {
  static_assert(Record<T>, "json member types: int64_t, float, std::string, records, vectors");
  static constexpr TypeInfo kInfo{Kind::kRecord, &RecordTable<T>::kInfo};
};

template <>
struct TypeTable<std::int64_t> {
  static constexpr TypeInfo kInfo{Kind::kInt};
};

template <>
struct TypeTable<float> {
  static constexpr TypeInfo kInfo{Kind::kFloat};
};

template <>
struct TypeTable<std::string> {
  static constexpr TypeInfo kInfo{Kind::kString};
};

template <class E>
struct TypeTable<std::vector<E>> {
  static_assert(Record<E>, "json vectors hold records");
  static void* At(void* vec, std::size_t i, std::size_t room, std::size_t& grownBytes) {
    auto& v = *static_cast<std::vector<E>*>(vec);
    if (i == v.size()) {
      if (v.size() == v.capacity()) {
        // Doubling, as the list would anyway, but checked before it happens.
        const std::size_t wanted = v.empty() ? 1 : 2 * v.capacity();
        if (wanted - v.capacity() > room / sizeof(E)) return nullptr;
        grownBytes += (wanted - v.capacity()) * sizeof(E);
        v.reserve(wanted);
      }
      v.emplace_back();
    }
    return &v[i];
  }
  static std::size_t Growth(const void* vec, std::size_t i) {
    const auto& v = *static_cast<const std::vector<E>*>(vec);
    if (i != v.size() || v.size() != v.capacity()) return 0;
    return (v.empty() ? 1 : v.capacity()) * sizeof(E);
  }
  static void Truncate(void* vec, std::size_t size) {
    auto& v = *static_cast<std::vector<E>*>(vec);
    if (size < v.size()) v.resize(size);
  }
  static constexpr VectorOps kOps{&At, &Growth, &Truncate};
  static constexpr TypeInfo kInfo{Kind::kVector, &RecordTable<E>::kInfo, &kOps,
                                  &TypeTable<E>::kInfo};
};

}  // namespace detail
}  // namespace json
