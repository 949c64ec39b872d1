/*
 * Builds the failure label for a request that could not be prepared.
 */
#include "common/call_steps.hpp"

namespace common {

std::string RequestFailPrefix(std::string_view path) {
  return "get " + std::string(path) + " fail :";
}

}  // namespace common
