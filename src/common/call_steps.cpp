/*
 * Maps a failed step to the opening of its log line; only the request step includes the path, as
 * in "get /link/count fail :".
 */
#include "common/call_steps.hpp"

namespace common {

std::string StepText(sys::Step step, std::string_view path) {
  switch (step) {
    case sys::Step::kNone:
      return {};
    case sys::Step::kRequest:
      return "get " + std::string(path) + " fail :";
    case sys::Step::kConnect:
      return "connect fail:";
    case sys::Step::kBody:
      return "Parse body failure :";
    case sys::Step::kDecode:
      return "Parse json failure :";
  }
  // Reached only by a value that matches no enumerator.
  return {};
}

}  // namespace common
