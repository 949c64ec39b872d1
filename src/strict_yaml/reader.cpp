/*
 * Parses YAML strictly and reports each refusal with the dotted path of the offending node. The
 * helpers check one node at a time and throw through Refuse, so a document walk needs no error
 * checks of its own; ReadDocuments runs that walk and turns what it throws into an error value.
 */
#include "strict_yaml/reader.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace strict_yaml {

void Refuse(std::string text) { throw Refusal{std::move(text)}; }

std::string Join(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string Scalar(const YAML::Node& node, const std::string& at) {
  if (!node.IsScalar()) Refuse(at + ": want a single value");
  return node.Scalar();
}

bool Bool(const YAML::Node& node, const std::string& at) {
  const std::string text = Scalar(node, at);
  // Compares the text itself, so "yes" or "True" is refused, while a quoted "true" passes.
  if (text == "true") return true;
  if (text == "false") return false;
  Refuse(at + ": want true or false");
}

std::vector<std::string> ScalarList(const YAML::Node& node, const std::string& at) {
  std::vector<std::string> values;
  // Tested before the sequence check, which would refuse a key with nothing after it.
  if (node.IsNull()) return values;
  if (!node.IsSequence()) Refuse(at + ": want a list");
  for (const auto& item : node) values.push_back(Scalar(item, at));
  return values;
}

std::string Path(const YAML::Node& node, const std::string& at,
                 const std::filesystem::path& baseDir) {
  const std::string value = Scalar(node, at);
  if (value.empty()) Refuse(at + ": empty path");
  const std::filesystem::path path(value);
  // With baseDir "/etc/app", "tls/a.crt" becomes "/etc/app/tls/a.crt"; any ".." stays in the
  // result.
  if (path.is_absolute() || baseDir.empty()) return value;
  return (baseDir / path).string();
}

void RefuseUnknownKey(const std::string& where, const std::string& key) {
  Refuse(fmt::format("unknown key \"{}\"", Join(where, key)));
}

namespace detail {

sys::MaybeError ReadDocuments(std::string_view text, const std::string& prefix,
                              const std::function<void(std::vector<YAML::Node>&)>& read) {
  try {
    std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    read(documents);
    return std::nullopt;
  } catch (const Refusal& refusal) {
    std::string_view body = refusal.text;
    if (body.starts_with(": ")) body.remove_prefix(2);
    return sys::Error{prefix + std::string(body)};
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return sys::Error{prefix + "yaml: " + e.msg};
    return sys::Error{fmt::format("{}yaml: line {}, column {}: {}", prefix, e.mark.line + 1,
                                  e.mark.column + 1, e.msg)};
  } catch (const std::exception& e) {
    return sys::Error{prefix + e.what()};
  }
}

}  // namespace detail

}  // namespace strict_yaml
