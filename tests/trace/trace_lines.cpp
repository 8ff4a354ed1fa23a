// Traces its arguments, for the tracing tests: each argument is one line on
// code "test.lines" with every code traced, except "--progress TEXT" (a
// plain line as a program's message) and "--repeat N TEXT" (N lines "TEXT
// i"). Exits at once afterwards, so the lines still queued are written by
// the flush at exit.
#include <cstdlib>
#include <cstring>
#include <string>

#include "system/kiv_debug.h"

int main(int argc, char** argv) {
  kivDebugSetPatterns("*");
  const uint32 code = kivDebugAllocateCode("test.lines");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--progress") == 0 && i + 1 < argc) {
      kivDebugWriteLine(6, argv[++i]);
    } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 2 < argc) {
      const long n = std::strtol(argv[i + 1], nullptr, 10);
      const char* text = argv[i + 2];
      i += 2;
      for (long k = 0; k < n; ++k) kivDebug(code, "%s %ld", text, k);
    } else {
      kivDebug(code, "%s", argv[i]);
    }
  }
  return 0;
}
