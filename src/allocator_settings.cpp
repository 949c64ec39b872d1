// The allocator's settings, built into the program so that every start gets
// them without an environment variable: one background thread hands freed
// memory back to the system a few seconds after scrapes stop, and four
// arenas keep the threads that serve scrapes from contending for one.
#ifdef QE_JEMALLOC
extern "C" {
// Read by the allocator before main; its name is the allocator's own.
// NOLINTNEXTLINE
const char* malloc_conf = "background_thread:true,max_background_threads:1,narenas:4";
}
#endif
