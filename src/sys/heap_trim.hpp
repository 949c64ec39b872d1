#pragma once

namespace sys {

// Hands free heap memory back to the system. Safe from any thread at any
// time: calls that overlap one already running return at once (that one
// hands back the same memory), and nothing is done when the heap is not the
// C library's own (a preloaded allocator, or a sanitizer's), whose internals
// must not be touched from outside.
void TrimHeap() noexcept;

}  // namespace sys
