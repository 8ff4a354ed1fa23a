// Assertion reports: written as an "ERROR" trace line under "kiv.assert".
// Execution goes on; callers are written so that nothing is dereferenced
// after a failed check.
#include <atomic>

#include "system/kiv_assert.h"
#include "system/kiv_debug.h"

namespace {
std::atomic<uint64> g_failures{0};
}

void kivAssertFailed(const char* expression, const char* function, const char* file, int line) {
  g_failures.fetch_add(1, std::memory_order_relaxed);
  static const uint32 code = kivDebugAllocateCode("kiv.assert");
  kivDebug(code, "ERROR assertion failed: %s in %s (%s:%d)", expression ? expression : "?",
           function ? function : "?", file ? file : "?", line);
}

uint64 kivAssertFailureCount() { return g_failures.load(std::memory_order_relaxed); }
