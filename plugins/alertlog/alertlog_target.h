// The alert log target (component "alertlog" of class "kova-target"):
// appends every alert to a file as one JSON line (see alert_json.h).
//
// Configuration, a node [targets.NAME] with type = "alertlog":
//   file = "/var/log/kova/alerts.jsonl"   # required; relative: to the configuration directory
//
// Threads: Initialise and Shutdown come from the host thread, RaiseAlert
// from the target's own alert thread; they never overlap.
#pragma once

#include "system/kova_plugin.h"

namespace alertlog {

// A new target with one reference.
IKIVInterface* CreateTarget();

}  // namespace alertlog
