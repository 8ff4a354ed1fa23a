// Tracing: debug codes, trace lines and nested trace sequences.
//
// kivDebugAllocateCode gives one code per name (the same name gives the same
// code). A line is "timestamp thread code-name: text". By default only lines
// whose text begins "FAIL", "FAILED", "ERROR" or "WARNING:" are written;
// kivDebugSetPatterns turns everything on for codes whose name matches one of
// a comma-separated list of glob patterns. A disabled line costs a branch and
// a prefix test of its format string, never a format. The writer escapes
// control and non-UTF-8 bytes and cuts the text of a line to
// kKivDebugMaxTextBytes, noting the original length.
//
// Tracing never waits for output: each destination (standard error, the
// trace file) has a bounded queue drained by a writer thread of its own;
// lines that find the queue full are dropped and their number is reported
// once the destination takes output again. At exit the process waits a
// bounded time for queued lines. When standard error is the journal's
// stream (JOURNAL_STREAM), each line on it starts with its journal priority
// ("<3>" errors, "<4>" warnings, "<7>" the rest). All functions are safe
// from any thread.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

// Longest text of a trace line; longer text is cut and ends in
// "...(N bytes)".
inline constexpr size_t kKivDebugMaxTextBytes = 4096;

KIV_API uint32 kivDebugAllocateCode(const char* name);
KIV_API KIV_PRINTF(2, 3) void kivDebug(uint32 code, const char* format, ...);
KIV_API void kivDebugV(uint32 code, const char* format, va_list args);
// True when every line of `code` is written.
KIV_API bool kivDebugEnabled(uint32 code);

// Glob patterns ("app.*,kiv.ipc") whose codes trace everything.
KIV_API void kivDebugSetPatterns(const char* patterns);
// Also appends every written line to `path` (null or empty: no file). False
// when the file cannot be opened.
KIV_API bool kivDebugSetFile(const char* path);
// When false, lines are not written to standard error (tests that capture
// lines switch it off). Default true.
KIV_API void kivDebugSetStderr(bool enabled);
// Waits until the lines traced so far are written, at most `timeout_ms`;
// true when they were.
KIV_API bool kivDebugFlush(uint32 timeout_ms);
// Writes `text` as one line of its own on standard error (no timestamp or
// code), through the same queue as trace lines; `priority` is its journal
// priority (3 error, 4 warning, 6 notice of progress). For the messages a
// program gives the person who started it.
KIV_API void kivDebugWriteLine(int priority, const char* text);
// Lines dropped so far because standard error or the trace file did not
// take them in time.
KIV_API uint64 kivDebugDroppedLines();

// Text that a peer controls, made short enough for a trace line: at most
// `limit` bytes (cut at a character boundary), followed by "...(N bytes)"
// when it was longer. Use as an argument: kivDebug(code, "HELLO '%s'",
// kivDebugCut(name, length).c_str()).
class KIV_API kivDebugCut {
 public:
  static constexpr size_t kDefaultLimit = 256;
  static constexpr size_t kMaxLimit = 1024;
  kivDebugCut(const char* text, size_t length, size_t limit = kDefaultLimit);
  explicit kivDebugCut(const char* text);  // NUL-terminated, kDefaultLimit
  const char* c_str() const { return m_text; }

 private:
  void Assign(const char* text, size_t length, size_t limit);
  char m_text[kMaxLimit + 32];
};

// Limits the lines one source of repeated errors (a connection, a handler)
// writes: at most `lines` per `seconds`; lines beyond that are counted and
// a summary "WARNING: N similar lines suppressed" is written before the next
// line that is let through, and when the limiter is destroyed. Safe from
// any thread.
class KIV_API kivDebugLimiter {
 public:
  explicit kivDebugLimiter(uint32 lines = 10, uint32 seconds = 1);
  ~kivDebugLimiter();
  kivDebugLimiter(const kivDebugLimiter&) = delete;
  kivDebugLimiter& operator=(const kivDebugLimiter&) = delete;

  // kivDebug, unless too many lines went through lately. A line that would
  // not be written anyway (its code disabled, not an outcome) is not counted.
  KIV_PRINTF(3, 4) void Debug(uint32 code, const char* format, ...);
  // True when a line on `code` may be written at `now_ns` (a steady clock in
  // nanoseconds); writes the summary of suppressed lines first. Debug uses
  // it with the steady clock; tests pass their own.
  bool Allow(uint32 code, uint64 now_ns);
  // Lines suppressed and not yet summarised.
  uint64 Suppressed();

 private:
  void Summarise() KIV_REQUIRES(m_mutex);

  const uint32 m_lines;
  const uint64 m_window_ns;
  kivFastMutex m_mutex;
  uint64 m_window_start KIV_GUARDED_BY(m_mutex) = 0;
  uint32 m_in_window KIV_GUARDED_BY(m_mutex) = 0;
  uint64 m_suppressed KIV_GUARDED_BY(m_mutex) = 0;
  uint32 m_code KIV_GUARDED_BY(m_mutex) = 0;  // of the last suppressed line
};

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
