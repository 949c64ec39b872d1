/*
 * Builds metric descriptors and checks their names. NewDesc runs Validate once and stores its
 * message in the descriptor, where an empty text means valid, so a bad name is reported through
 * the invalid field rather than thrown.
 */
#include "metrics/desc.hpp"

#include <algorithm>

#include "text/quote.hpp"

namespace metrics {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The empty check comes first because name[0] and begin() + 1 need at least one character. Unlike
// label names, metric names may contain ":".
bool IsMetricName(std::string_view name) {
  if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':')) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsNameStart(c) || IsDigit(c) || c == ':'; });
}

bool IsLabelName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsNameStart(c) || IsDigit(c); });
}

std::string Validate(const Desc& desc) {
  if (!IsMetricName(desc.fqName)) {
    return text::Quote(desc.fqName) + " is not a valid metric name";
  }
  for (std::size_t i = 0; i < desc.labelNames.size(); ++i) {
    const std::string& label = desc.labelNames[i];
    // Names beginning with "__" belong to the scraper.
    if (!IsLabelName(label) || label.starts_with("__")) {
      return text::Quote(label) + " is not a valid label name for metric " +
             text::Quote(desc.fqName);
    }
    // Compares with earlier labels only, so each pair is checked once.
    for (std::size_t j = 0; j < i; ++j) {
      if (desc.labelNames[j] == label) {
        return "duplicate label name " + text::Quote(label) + " for metric " +
               text::Quote(desc.fqName);
      }
    }
  }
  return {};
}

}  // namespace

// Empty parts are skipped along with their separator: "app", "" and "up" give "app_up", and three
// empty parts give an empty name, which Validate refuses.
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out += '_';
    out += part;
  }
  return out;
}

DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> labelNames) {
  auto desc =
      std::make_shared<Desc>(Desc{std::move(fqName), std::move(help), std::move(labelNames)});
  // Validated after the strings have moved into the descriptor, since the arguments no longer hold
  // them.
  desc->invalid = Validate(*desc);
  return desc;
}

}  // namespace metrics
