// The fatal-signal report's one line, made without the C library's
// formatting (the handler may call only async-signal-safe functions):
//
//   PROGRAM: fatal signal SIGSEGV (address 0x0) in thread 1234 while
//   calling OPERATION of COMPONENT (module FILE); backtrace: 0x... 0x...
//
// The part from "while" to the module is left out when `site` is null (the
// thread was not calling a component). Pure function, no allocation, safe in a handler.
#pragma once

#include <cstddef>

#include "system/kiv_crash.h"

namespace kiv {

// Writes the line (ending in '\n') into `out`, cut to `size` bytes with the
// newline kept; returns its length.
size_t FormatCrashLine(char* out, size_t size, const char* program, int signal, const void* address, long thread,
                       const kivCallSite* site, const char* operation, void* const* frames, int frame_count);

}  // namespace kiv
