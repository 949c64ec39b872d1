// The allocator's settings, built into the program so that every start gets
// them without an environment variable. One background thread hands freed
// memory back to the system a few seconds after scrapes stop. One arena for
// all threads: a scrape is built by whichever threads are free, so the next
// scrape reuses the pages the last one freed only when they share an arena
// (a large cluster's scrape peaks at about two thirds of the memory it takes
// with four arenas, at the same CPU). Each thread keeps freed blocks of up
// to 4 KiB for its own next use, not up to the default 32 KiB: dozens of
// threads (I/O, scrape, compression) each held their own stock of the larger
// sizes, about 11 MiB in all that stayed resident between scrapes and after
// them, since a thread that has gone quiet never hands its stock back.
#ifdef QE_JEMALLOC
extern "C" {
// Read by the allocator before main; its name is the allocator's own.
// NOLINTNEXTLINE
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,narenas:1,tcache_max:4096";
}
#endif
