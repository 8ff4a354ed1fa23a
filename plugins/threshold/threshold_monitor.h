// The threshold monitor (component "threshold" of class "kova-monitor"):
// compares attributes with the limits of its rules (rules.h) as they change,
// raises an alert through a write context when a value crosses a rule's
// limit, and a recovery alert (severity info) when it comes back.
//
// Configuration, a node [monitors.NAME] with type = "threshold", and one
// child node per rule. A rule that does not parse fails initialisation with
// a message that names the rule and the key.
//
// Threads: Initialise, Activate and Shutdown come from the host thread, the
// change notifications from the worker thread; they never overlap. A change
// costs a hash of its attribute name looked up in a small flat table and,
// when a rule names that attribute with an exact path, a hash of the path
// looked up in a second; glob rules of the attribute are matched one by one,
// most ending at the pattern's literal start. Nothing is allocated unless a
// rule matches, and a monitor without rules does nothing per change.
#pragma once

#include "system/kova_plugin.h"

namespace threshold {

// A new monitor with one reference.
IKIVInterface* CreateMonitor();

}  // namespace threshold
