#pragma once

namespace sys {

// Hands free heap memory back to the system: the free pages inside every
// arena, and the free tops of the main arena and of every arena no thread
// holds now. Safe from any thread at any
// time: calls that overlap one already running return at once (that one
// hands back the same memory), and nothing is done when the heap is not the
// C library's own (a preloaded allocator, or a sanitizer's), whose internals
// must not be touched from outside.
void TrimHeap() noexcept;

// Sets the heap up for bursts of large, short-lived buffers: a block of
// 4 MiB or more gets a mapping of its own that goes back to the system when
// it is freed, so a burst's peak is never kept; smaller blocks stay in the
// arenas, whose free tops go back as they grow, and TrimHeap hands back the
// free pages inside them. At most a few arenas: each keeps a little of its
// own even when idle. Call it once, before other threads allocate.
void ConfigureHeap() noexcept;

}  // namespace sys
