// The fatal-signal report's one line, made without the C library's
// formatting (the handler may call only async-signal-safe functions):
//
//   PROGRAM: fatal signal SIGSEGV (address 0x0) in thread 1234 while
//   calling OPERATION of COMPONENT (module FILE); backtrace:
//   PROGRAM+0x1f3a0 libc.so.6+0x5521 FILE+0x2edd ...
//
// The part from "while" to the module is left out when `site` is null (the
// thread was not calling a component). Each return address is given as the
// loaded object it lies in and its offset there (what addr2line takes), or
// as the bare address when no object is known for it. Pure function, no
// allocation, safe in a handler.
#pragma once

#include <cstddef>

#include "system/kiv_crash.h"

namespace kiv {

// Where an address lies: false when in no known object. Must be
// async-signal-safe.
using CrashAddressLookup = bool (*)(const void* address, const char** object, unsigned long* offset);

// Writes the line (ending in '\n') into `out`, cut to `size` bytes with the
// newline kept; returns its length. `lookup` may be null.
size_t FormatCrashLine(char* out, size_t size, const char* program, int signal, const void* address, long thread,
                       const kivCallSite* site, const char* operation, void* const* frames, int frame_count,
                       CrashAddressLookup lookup);

// Lists the objects (program and shared objects) loaded now, for the
// addresses of a later report; called at install and once the host has
// loaded the modules. Not for a signal handler.
void CrashReportNoteLoadedObjects();

}  // namespace kiv
