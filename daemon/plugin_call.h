// A call into a plug-in, as one concept: plugin_call marks the calling
// thread's call marker (t_kivCall) with the plug-in and the operation, which
// is what both the fatal-signal report and the watchdog that names slow
// calls read, and turns an exception that leaves the plug-in into a traced
// ERROR naming it, so the caller goes on as if the call had returned false.
// The mark is a few stores on the calling thread: no clock read, no system
// call, no lock.
//
// plugin_info is one loaded plug-in's identity for traces and reports;
// it is fixed once made, shared (by counted pointer) between the daemon's
// lists, a target's queue thread and the watchdog, except `failures`,
// which only the thread calling the plug-in at the time touches (the host
// thread before the plug-in is started and after it is stopped, otherwise
// the worker or the target's own thread).
#pragma once

#include <string>
#include <utility>

#include "system/kiv.h"

struct plugin_info {
  // `kind` "target", "monitor" or "agent"; `component` and `module_file`
  // may be empty (a plug-in handed in by a test).
  plugin_info(const char* kind, std::string name, std::string component, std::string module_file);
  plugin_info(const plugin_info&) = delete;
  plugin_info& operator=(const plugin_info&) = delete;

  const char* const kind;
  const std::string name;
  const std::string component;
  const std::string module_file;
  // "target <name> (component C, module F)", or "target <name>" when the
  // component is not known: how every trace line names the plug-in.
  const std::string label;
  // What the fatal-signal report and the watchdog name; points into the
  // strings above.
  const kivCallSite site;
  uint64 failures = 0;
};

// Traces the exception being handled as "ERROR <label> threw in
// <operation>: <what>"; only inside a catch block. The first few of one
// listener are traced one by one, then one per many (`failures` counts
// them).
void trace_listener_threw(uint32 debug_code, const char* label, uint64& failures, const char* operation) noexcept;

// Calls `call` (which returns bool); an exception that leaves it is traced
// as coming from `operation` of `info`. What the call returned, or false
// when it threw.
template <typename Call>
bool plugin_guarded(uint32 debug_code, plugin_info& info, const char* operation, Call&& call) noexcept {
  try {
    return call();
  } catch (...) {
    trace_listener_threw(debug_code, info.label.c_str(), info.failures, operation);
    return false;
  }
}

// Calls `call` (which returns bool) as a call of `operation` into the
// plug-in `info`. Returns what the call returned, or false when it threw.
template <typename Call>
bool plugin_call(uint32 debug_code, plugin_info& info, const char* operation, Call&& call) noexcept {
  kivCallScope mark(&info.site, operation);
  return plugin_guarded(debug_code, info, operation, std::forward<Call>(call));
}

// The calls of one operation into each of several plug-ins in turn (the
// monitors of one change): one mark for the whole run, and one store per
// call, which names the plug-in called.
class plugin_call_run {
 public:
  plugin_call_run(uint32 debug_code, const char* operation) noexcept
      : m_run(operation), m_debug_code(debug_code), m_operation(operation) {}

  // As plugin_call, within the run.
  template <typename Call>
  bool call(plugin_info& info, Call&& call) noexcept {
    m_run.Enter(&info.site);
    return plugin_guarded(m_debug_code, info, m_operation, std::forward<Call>(call));
  }

 private:
  kivCallRun m_run;
  const uint32 m_debug_code;
  const char* const m_operation;
};
