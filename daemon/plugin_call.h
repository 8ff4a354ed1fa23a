// A call into a plug-in, as one concept: plugin_call marks the calling
// thread for the fatal-signal report (which plug-in, which operation),
// publishes the call in the thread's plugin_call_slot for the watchdog that
// names slow calls, and turns an exception that leaves the plug-in into a
// traced ERROR naming it, so the caller goes on as if the call had
// returned false.
//
// plugin_info is one loaded plug-in's identity for traces and reports;
// it is fixed once made, shared (by counted pointer) between the daemon's
// lists, a target's queue thread and the watchdog, except `failures`,
// which only the thread calling the plug-in at the time touches (the host
// thread before the plug-in is started and after it is stopped, otherwise
// the worker or the target's own thread).
#pragma once

#include <atomic>
#include <string>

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
  // What the fatal-signal report names; points into the strings above.
  const kivCallSite site;
  uint64 failures = 0;
};

// The calls one thread makes into plug-ins, as another thread samples
// them. Only the owning thread calls begin and end; the watchdog calls
// sample from its own thread. `m_seq` is odd while a call runs; the
// call's plug-in and operation are stored (release) before it turns odd,
// and a sample reads them between two reads of `m_seq`, so it sees them
// only when they belong to the call it counted.
class plugin_call_slot {
 public:
  plugin_call_slot() = default;
  plugin_call_slot(const plugin_call_slot&) = delete;
  plugin_call_slot& operator=(const plugin_call_slot&) = delete;

  void begin(const plugin_info* info, const char* operation) {
    m_info.store(info, std::memory_order_release);
    m_operation.store(operation, std::memory_order_release);
    m_seq.store(m_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }
  void end() { m_seq.store(m_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  struct sample_t {
    uint64 seq;
    const plugin_info* info;  // null when no call was running
    const char* operation;
  };
  // Any thread. A sample taken while the owner moves from one call to the
  // next reports no call (the next sample sees the new one).
  sample_t sample() const {
    const uint64 seq = m_seq.load(std::memory_order_acquire);
    if ((seq & 1) == 0) return {seq, nullptr, nullptr};
    const plugin_info* info = m_info.load(std::memory_order_acquire);
    const char* operation = m_operation.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64 again = m_seq.load(std::memory_order_relaxed);
    if (again != seq) return {again, nullptr, nullptr};
    return {seq, info, operation};
  }

 private:
  std::atomic<uint64> m_seq{0};
  std::atomic<const plugin_info*> m_info{nullptr};
  std::atomic<const char*> m_operation{nullptr};
};

// Traces the exception being handled as "ERROR <label> threw in
// <operation>: <what>"; only inside a catch block. The first few of one
// listener are traced one by one, then one per many (`failures` counts
// them).
void trace_listener_threw(uint32 debug_code, const char* label, uint64& failures, const char* operation) noexcept;

// Calls `call` (which returns bool) as a call of `operation` into the
// plug-in `info`, on the thread that owns `slot` (null: not watched).
// Returns what the call returned, or false when it threw.
template <typename Call>
bool plugin_call(uint32 debug_code, plugin_call_slot* slot, plugin_info& info, const char* operation,
                 Call&& call) noexcept {
  kivCallScope mark(&info.site, operation);
  struct watched {
    plugin_call_slot* slot;
    ~watched() {
      if (slot != nullptr) slot->end();
    }
  } watch{slot};
  if (slot != nullptr) slot->begin(&info, operation);
  try {
    return call();
  } catch (...) {
    trace_listener_threw(debug_code, info.label.c_str(), info.failures, operation);
    return false;
  }
}
