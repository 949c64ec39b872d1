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

// Sets the heap up for bursts of large, short-lived buffers that come back
// with the next burst: blocks up to 32 MiB stay in the arenas when freed, and
// so does the free top of every arena, until TrimHeap hands it all back. At
// most a few arenas: each keeps a little of its own even when idle. Call it
// once, before other threads allocate.
void ConfigureHeap() noexcept;

}  // namespace sys
