#pragma once

namespace sys {

// Hands free heap memory back to the system. Safe from any thread at any
// time: calls that overlap one already running return at once (that one
// hands back the same memory), and nothing is done when the heap is not the
// C library's own (a preloaded allocator, or a sanitizer's), whose internals
// must not be touched from outside.
void TrimHeap() noexcept;

// Sets the heap up to keep what bursts of work free for the next burst:
// blocks up to 32 MiB come from the heap, and free() hands nothing back by
// itself. TrimHeap and ReleaseThreadHeap give it back. Call it once, first.
void KeepFreedHeap() noexcept;

// Hands back the free top of the calling thread's own heap arena, which
// TrimHeap cannot reach (the C library only shrinks an arena's top from a
// free() in that arena). For a thread that is about to end.
void ReleaseThreadHeap() noexcept;

}  // namespace sys
