#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sys/error.hpp"

namespace strict_yaml {

// A refusal deep inside a document's walk. The helpers below throw it, and so
// may the reading function given to ReadText, which catches it and returns it
// as the error value; it never leaves ReadText.
struct Refusal {
  std::string text;
};

[[noreturn]] void Refuse(std::string text);

// "parent.key", or "key" at the top level (an empty parent).
std::string Join(const std::string& parent, const std::string& key);

// The scalar at `node`, refused as "<at>: want a single value" otherwise.
std::string Scalar(const YAML::Node& node, const std::string& at);
// "true" or "false".
bool Bool(const YAML::Node& node, const std::string& at);
// A list of scalars; a null node is an empty list.
std::vector<std::string> ScalarList(const YAML::Node& node, const std::string& at);
// A non-empty path, relative ones taken from `baseDir` (when it is not empty).
std::string Path(const YAML::Node& node, const std::string& at,
                 const std::filesystem::path& baseDir);

[[noreturn]] void RefuseUnknownKey(const std::string& where, const std::string& key);

// Calls `each(key, value)` for every entry of a mapping, refusing anything
// that is not a mapping with single-value keys, and repeated keys.
template <typename Each>
void ForEachEntry(const YAML::Node& node, const std::string& where, Each each) {
  if (!node.IsMap()) Refuse(where + ": want a mapping");
  std::set<std::string> seen;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) Refuse(where + ": want single-value keys");
    const std::string& key = entry.first.Scalar();
    if (!seen.insert(key).second) Refuse("repeated key \"" + Join(where, key) + "\"");
    each(key, entry.second);
  }
}

namespace detail {
// Runs `read` on the documents of `text`; its refusals, YAML errors ("yaml:
// line L, column C: ...") and other failures come back as "<prefix><text>".
sys::MaybeError ReadDocuments(std::string_view text, const std::string& prefix,
                              const std::function<void(std::vector<YAML::Node>&)>& read);
}  // namespace detail

// The value `read` makes of the documents of `text`, or the error, prefixed
// with `prefix`, that kept it from being made. A refusal whose text begins
// with ": " (said of the top level, which has no name) loses those two
// characters.
template <class T, class Read>
sys::Result<T> ReadText(std::string_view text, const std::string& prefix, Read&& read) {
  T value{};
  if (sys::MaybeError error = detail::ReadDocuments(
          text, prefix, [&](std::vector<YAML::Node>& documents) { value = read(documents); })) {
    return std::move(*error);
  }
  return value;
}

}  // namespace strict_yaml
