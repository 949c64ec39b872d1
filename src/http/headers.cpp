/*
 * Keeps fields in a plain list that lookups scan from the front, so repeated names stay separate
 * and in order.
 */
#include "http/headers.hpp"

#include <algorithm>
#include <cstddef>

#include "text/case_fold.hpp"

namespace http {

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Remove comes first because Add moves `name` away; the new field goes to the end of the list.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return text::EqualFold(field.first, name); });
}

// The view points into the stored value and is good only until the fields change.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [fieldName, value] : fields_) {
    if (text::EqualFold(fieldName, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [fieldName, value] : fields_) {
    if (text::EqualFold(fieldName, name)) values.emplace_back(value);
  }
  return values;
}

}  // namespace http
