// Tracing: debug codes, trace lines and nested trace sequences.
//
// kivDebugAllocateCode gives one code per name (the same name gives the same
// code). A line is "timestamp thread code-name: text". By default only lines
// whose text begins "FAIL", "FAILED", "ERROR" or "WARNING:" are written;
// kivDebugSetPatterns turns everything on for codes whose name matches one of
// a comma-separated list of glob patterns. A disabled line costs a branch and
// a prefix test of its format string, never a format. The writer escapes
// control and non-UTF-8 bytes. All functions are safe from any thread.
#pragma once

#include <cstdarg>

#include "system/kiv_types.h"

KIV_API uint32 kivDebugAllocateCode(const char* name);
KIV_API KIV_PRINTF(2, 3) void kivDebug(uint32 code, const char* format, ...);
KIV_API void kivDebugV(uint32 code, const char* format, va_list args);
// True when every line of `code` is written.
KIV_API bool kivDebugEnabled(uint32 code);

// Glob patterns ("kova.daemon.*,kiv.ipc") whose codes trace everything.
KIV_API void kivDebugSetPatterns(const char* patterns);
// Also appends every written line to `path` (null or empty: no file). False
// when the file cannot be opened.
KIV_API bool kivDebugSetFile(const char* path);
// When false, lines are not written to standard error (tests that capture
// lines switch it off). Default true.
KIV_API void kivDebugSetStderr(bool enabled);

// Observer of every written line, for tests: `line` is the text after the
// "code-name: " prefix and the sequence indentation ("Enter name: args",
// "Exit name (N us)" for sequences). It is called under the writer's lock and
// must not trace. Null removes it.
using kivDebugObserver = void (*)(void* user, uint32 code, const char* line);
KIV_API void TEST_kivDebugSetObserver(kivDebugObserver observer, void* user);

// Writes "Enter name[: args]" on construction and "Exit name (N us)" on
// destruction, indented by the nesting depth of the calling thread.
class KIV_API kivDebugSeq {
 public:
  kivDebugSeq(uint32 code, const char* name);
  KIV_PRINTF(4, 5) kivDebugSeq(uint32 code, const char* name, const char* format, ...);
  ~kivDebugSeq();
  kivDebugSeq(const kivDebugSeq&) = delete;
  kivDebugSeq& operator=(const kivDebugSeq&) = delete;

 private:
  uint32 m_code;
  const char* m_name;
  uint64 m_start_ns;  // 0 when the code is disabled
};
