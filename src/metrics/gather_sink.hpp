#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/key_arena.hpp"
#include "metrics/radix_sort.hpp"
#include "metrics/registry.hpp"

namespace metrics {

// The registry's metric sink for one gather: each sample is tested and filed
// under its metric name the moment it arrives, from whichever thread sends it.
// Its label values are written into its sort key while the sender's strings
// are still warm in the cache, and the sample itself is let go.
class GatherSink final : public MetricSink {
 public:
  void Send(Sample&& s) override;

  // Sorts every family and hands over families and failures.
  Gathered Finish();

 private:
  struct LayoutInfo {
    std::uint32_t family;
    bool helpDiffers;
  };
  struct Building {
    MetricFamily out;                // name, help and kind until sorted
    std::vector<SortEntry> entries;  // one per filed metric, in filing order
    std::size_t shared = 0;          // leading bytes all its keys have in common
    KeyArena keys;
    std::size_t labelBytes = 0;  // what the filed metrics take in label bytes
  };
  struct Failure {
    std::uint64_t seq;
    std::string text;
  };

  // Why a sample cannot be filed at all, or nothing; on success `valueBytes`
  // holds the size of its label values together.
  static std::optional<std::string> Refusal(const Sample& s, std::size_t& valueBytes);
  // The layout of the sample's descriptor, made on its first sample.
  std::uint32_t LayoutOf(const Sample& s);
  std::uint32_t AddLayout(const DescPtr& desc, ValueType firstType);
  // The failure text of a sample whose help or kind differs from its family's.
  static std::string MismatchText(const Sample& s, const LabelLayout& layout, double value,
                                  bool helpDiffers, const MetricFamily& family);
  // Writes the sample's sort key into the family's arena and files its entry.
  static void File(Building& family, const LabelLayout& layout, const Sample& s, double value,
                   std::uint64_t seq, std::size_t valueBytes);
  void FindDuplicatesAndSort(Building& family);

  std::mutex mutex_;
  std::uint64_t next_ = 0;
  std::vector<Building> families_;
  std::unordered_map<std::string_view, std::uint32_t> familyByName_;  // views into layouts' descs
  std::unordered_map<const Desc*, std::uint32_t> layoutByDesc_;
  const Desc* lastDesc_ = nullptr;
  std::uint32_t lastLayout_ = 0;
  std::vector<std::unique_ptr<LabelLayout>> layouts_;
  std::vector<LayoutInfo> layoutInfo_;
  std::vector<Failure> errors_;
};

}  // namespace metrics
