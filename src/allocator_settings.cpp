// The allocator's settings, built into the program so that every start gets
// them without an environment variable. One background thread hands freed
// memory back to the system a few seconds after scrapes stop. One arena for
// all threads: a scrape is built by whichever threads are free, and the next
// scrape reuses the pages the last one freed only when they share an arena.
// Each thread keeps freed blocks of up to 1 KiB for its own next use: the
// small blocks are the many (a handshake's and a reply's pieces), and the
// many threads that are quiet between scrapes hold little.
extern "C" {
// Read by the allocator before main; its name is the allocator's own.
// NOLINTNEXTLINE
const char* malloc_conf =
    "background_thread:true,max_background_threads:1,narenas:1,tcache_max:1024";
}
