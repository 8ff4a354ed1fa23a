// The machine-status agent (component "sysinfo" of class "kova-agent"):
// publishes this machine's status under one container at an interval, on a
// timer of the framework's timer pool, through a write context.
//
// Configuration, the node [agents.sysinfo]:
//   enabled = true            # false: the agent refuses to run
//   interval-seconds = 5      # 1 to 86400
//   container = "sys"         # where the status is published
//   proc-root = "/proc"       # where /proc is mounted
//
// Threads: Initialise, Activate and Shutdown come from the host thread; the
// samples are taken on the timer thread, one at a time. Shutdown waits for
// a sample in progress.
#pragma once

#include "system/kova_plugin.h"

namespace sysinfo {

// A new agent with one reference.
IKIVInterface* CreateAgent();

}  // namespace sysinfo
