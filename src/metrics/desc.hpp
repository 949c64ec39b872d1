#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace metrics {

// Joins the non-empty parts with "_": ("ns", "", "up") gives "ns_up".
std::string BuildFQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// What every sample of one metric shares. Immutable once made; samples hold it
// by shared pointer so a scrape can make thousands of samples of one metric
// without copying names.
struct Desc {
  std::string fqName;
  std::string help;
  std::vector<std::string> labelNames;
  // Why the descriptor cannot be used (bad metric or label name); empty when it
  // can. Set by NewDesc.
  std::string invalid{};
};
using DescPtr = std::shared_ptr<const Desc>;

// Never fails: a descriptor with an unusable name carries the reason in
// `invalid`, registration refuses it and making a sample from it aborts.
DescPtr NewDesc(std::string fqName, std::string help, std::vector<std::string> labelNames);

}  // namespace metrics
