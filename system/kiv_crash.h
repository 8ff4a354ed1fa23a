// The fatal-signal report: when the process dies of SIGSEGV, SIGBUS,
// SIGFPE, SIGILL or SIGABRT, one line on standard error names the signal,
// the component the dying thread was calling into (if any), and a
// backtrace; then the signal is raised again with its default action, so
// the exit status and the core dump are those of the signal itself.
//
// The daemon host installs the handler; a host that calls into loadable
// components marks each such call with a kivCallScope on the calling
// thread. Threads: kivCallScope and t_kivCall belong to the thread that
// makes the call (one thread-local marker each; no lock, no allocation);
// kivCrashReportPrepareThread is called once by each thread that should be
// able to report a stack overflow of its own.
#pragma once

#include "system/kiv_types.h"

// A component that can be called: fixed while any call to it runs.
struct kivCallSite {
  const char* module_file;  // the shared object it came from, or "built-in"
  const char* component;    // its component id
};

// What the calling thread is calling into now: null `site` when nothing.
struct kivCallMarker {
  const kivCallSite* site;
  const char* operation;  // the operation called, for example "SetAttribute"
};

// Static TLS of the framework library (loaded with the program), so a mark
// is two stores, with no call into the library.
extern KIV_API thread_local kivCallMarker t_kivCall __attribute__((tls_model("initial-exec")));

// Marks the calling thread as calling `operation` of `site` for the
// duration of the scope; nested scopes restore the outer mark.
class kivCallScope {
 public:
  kivCallScope(const kivCallSite* site, const char* operation) noexcept : m_outer(t_kivCall) {
    t_kivCall = kivCallMarker{site, operation};
  }
  ~kivCallScope() { t_kivCall = m_outer; }
  kivCallScope(const kivCallScope&) = delete;
  kivCallScope& operator=(const kivCallScope&) = delete;

 private:
  const kivCallMarker m_outer;
};

// Installs the handler for the five fatal signals, with `program` as the
// first word of its line, and prepares the calling thread. Loads at once
// what the backtrace needs, so nothing is loaded inside the handler. False
// when a handler could not be installed.
KIV_API bool kivInstallCrashReport(const char* program);
// Gives the calling thread an alternate signal stack, so that a stack
// overflow on it is reported too; the stack goes when the thread ends.
// Idempotent per thread.
KIV_API bool kivCrashReportPrepareThread();
