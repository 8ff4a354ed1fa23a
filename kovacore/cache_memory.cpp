// How freed cache memory goes back to the system.
//
// A burst (a writer filling or rewriting millions of attributes, a replay
// to a new viewer) leaves freed pages behind: connection buffers, blocks of
// containers that moved or went. An allocator that keeps them until it is
// next busy keeps them for ever in a daemon that then goes quiet. When
// jemalloc is the process's allocator (kovad outside sanitizer builds) it
// reads the options below at start-up: a background thread returns pages
// that stayed unused for a second, so the daemon's resident size follows
// what the cache holds. Other allocators never look at this symbol.
extern "C" {
__attribute__((used, visibility("default"))) const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
