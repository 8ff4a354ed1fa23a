// The progress sink the host hands to Initialise and Shutdown: each text
// becomes one line on standard error and the systemd status line.
//
// Safe from any thread; lines go through the trace writer's queue, so a
// stalled standard error never blocks the caller.
#pragma once

#include <string>

#include "system/kiv_daemon.h"

namespace kiv {

// A new sink with one reference.
IKIVProgressSink* NewProgressSink();

// `text` made fit for one line: control bytes become spaces.
std::string OneLine(const char* text);

}  // namespace kiv
