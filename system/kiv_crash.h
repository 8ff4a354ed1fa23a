// Calls into loadable components, and the fatal-signal report.
//
// Each thread has one kivCallMarker (t_kivCall) that says which component
// it is calling into now; a host marks each such call with a kivCallScope.
// When the process dies of SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT, one
// line on standard error names the signal, the component the dying thread
// was calling (if any), and a backtrace; then the signal is raised again
// with its default action, so the exit status and the core dump are those
// of the signal itself. Another thread may sample a marker (a watchdog that
// names calls that take too long).
//
// Threads: only the owning thread writes its marker (kivCallScope), with no
// lock and no allocation: a mark is a few stores. Sample may be called from
// any thread while the owning thread lives. kivCrashReportPrepareThread is
// called once by each thread that should be able to report a stack overflow
// of its own.
#pragma once

#include <atomic>

#include "system/kiv_types.h"

// A component that can be called: fixed while any call to it runs.
struct kivCallSite {
  const char* module_file;  // the shared object it came from, or "built-in"
  const char* component;    // its component id
  const char* description;  // how the host names it in trace lines
};

class kivCallMarker {
 public:
  constexpr kivCallMarker() = default;
  kivCallMarker(const kivCallMarker&) = delete;
  kivCallMarker& operator=(const kivCallMarker&) = delete;

  struct sample_t {
    uint64 seq;                // odd while a call runs; changes with each call
    const kivCallSite* site;   // null when no call was running
    const char* operation;
  };
  // The call the owner is making now. `m_seq` is odd while a call runs;
  // its site and operation are stored (release) before it turns odd, and
  // are read here between two reads of it, so a sample shows them only
  // when they belong to the call it counted. Async-signal-safe.
  //
  // Within one run of calls (kivCallRun) the sequence number stays the same
  // and the site changes from call to call: a sample names a call by both.
  sample_t Sample() const {
    const uint64 seq = m_seq.load(std::memory_order_acquire);
    if ((seq & 1) == 0) return {seq, nullptr, nullptr};
    const kivCallSite* site = m_site.load(std::memory_order_acquire);
    const char* operation = m_operation.load(std::memory_order_acquire);
    std::atomic_thread_fence(std::memory_order_acquire);
    const uint64 again = m_seq.load(std::memory_order_relaxed);
    if (again != seq) return {again, nullptr, nullptr};
    return {seq, site, operation};
  }

 private:
  friend class kivCallScope;
  std::atomic<uint64> m_seq{0};
  std::atomic<const kivCallSite*> m_site{nullptr};
  std::atomic<const char*> m_operation{nullptr};
};

// Static TLS of the framework library (loaded with the program), so a mark
// costs no call into the library.
extern KIV_API constinit thread_local kivCallMarker t_kivCall __attribute__((tls_model("initial-exec")));

// Marks the calling thread as calling `operation` of `site` for the
// duration of the scope. A scope opened inside another (a component that
// calls back into a host that calls another component) names the inner
// call until it ends, then the outer one again.
class kivCallScope {
 public:
  kivCallScope(const kivCallSite* site, const char* operation) noexcept : m_marker(t_kivCall) {
    const uint64 seq = m_marker.m_seq.load(std::memory_order_relaxed);
    m_nested = (seq & 1) != 0;
    if (m_nested) {
      m_outer_site = m_marker.m_site.load(std::memory_order_relaxed);
      m_outer_operation = m_marker.m_operation.load(std::memory_order_relaxed);
    }
    m_marker.m_site.store(site, std::memory_order_release);
    m_marker.m_operation.store(operation, std::memory_order_release);
    if (!m_nested) m_marker.m_seq.store(seq + 1, std::memory_order_release);
  }
  ~kivCallScope() {
    if (m_nested) {
      m_marker.m_site.store(m_outer_site, std::memory_order_release);
      m_marker.m_operation.store(m_outer_operation, std::memory_order_release);
    } else {
      m_marker.m_seq.store(m_marker.m_seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
  }
  kivCallScope(const kivCallScope&) = delete;
  kivCallScope& operator=(const kivCallScope&) = delete;

 protected:
  // Names another site for the rest of the scope.
  void Name(const kivCallSite* site) noexcept { m_marker.m_site.store(site, std::memory_order_release); }

 private:
  kivCallMarker& m_marker;
  bool m_nested = false;
  const kivCallSite* m_outer_site = nullptr;
  const char* m_outer_operation = nullptr;
};

// Marks the calling thread as making a run of calls of `operation`, one
// after the other, into several components (a host that hands one event to
// each of its listeners): Enter names the component called next. Cheaper
// than a kivCallScope per call (one store per call); between Enter calls
// the thread counts as calling the last one entered, and before the first
// as calling none. Nested, it behaves as a nested kivCallScope.
class kivCallRun : public kivCallScope {
 public:
  explicit kivCallRun(const char* operation) noexcept : kivCallScope(nullptr, operation) {}
  void Enter(const kivCallSite* site) noexcept { Name(site); }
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
