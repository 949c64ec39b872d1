#pragma once

#include <cstddef>

namespace common::testpeer {

// While armed, every allocation through operator new of a size within
// [least, most] throws std::bad_alloc, on any thread; the others go through.
class FailingAllocations {
 public:
  FailingAllocations(std::size_t least, std::size_t most);
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;

  // How many allocations failed so far.
  static std::size_t Failed();
};

}  // namespace common::testpeer
