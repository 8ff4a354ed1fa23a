// The progress sink the host hands to Initialise and Shutdown: each text
// becomes one line on standard error and the systemd status line.
//
// Safe from any thread; each line is written with one write(2).
#pragma once

#include <string>

#include "system/kiv_daemon.h"

namespace kiv {

// A new sink with one reference.
IKIVProgressSink* NewProgressSink();

// `text` made fit for one line: control bytes become spaces.
std::string OneLine(const char* text);

}  // namespace kiv
