#pragma once

#include <cstddef>
#include <functional>

#include "sys/error.hpp"
#include "sys/thread_crew.hpp"

namespace collector {

// The parser recurses once per nesting level, and a reply may nest as deep as
// the decoder allows (10000 levels), which needs more stack than a default
// thread is sure to have, above all under the sanitizers. Work that decodes
// replies from outside runs through here, on a thread whose stack is big
// enough; the pages are only reserved, so the size costs nothing until used.
inline constexpr std::size_t kDecodeStackBytes = std::size_t{64} << 20;

// Runs `work` to its end on such a thread of `crew` (made with
// kDecodeStackBytes) and returns afterwards. Fails, without running it, when
// no such thread can be had: decoding on a smaller stack could overflow it.
// An exception that ends `work` early ends there and comes back as the error.
sys::MaybeError RunWithDecodeStack(const std::function<void()>& work, sys::ThreadCrew& crew);

}  // namespace collector
