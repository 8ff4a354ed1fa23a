// plugin_watchdog: names plug-in calls that run too long.
//
// Owns one thread that samples the call marker (kivCallMarker) of every
// watched thread (the host thread, the worker, each target's queue thread)
// every half threshold. A call seen running for at least the threshold is
// traced once as a WARNING that names the plug-in (its kivCallSite's
// description) and the call, and again when it returns, with how long it
// took at least. The threads that make the calls pay only the marker's few
// stores per call: no clock read, no system call.
//
// Threads: Start and Stop on the host thread; Watch and Unwatch from any
// thread (m_mutex guards the list of markers and the stop flag; the
// sampling runs under it, and takes no other lock than the trace
// writer's). A watched marker's thread must not end before the marker is
// unwatched or the watchdog stops, and a site a marker names must outlive
// the watchdog's run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "system/kiv.h"

class plugin_watchdog {
 public:
  using clock_t = std::chrono::steady_clock;
  using now_fn = std::function<clock_t::time_point()>;

  // `clock`: where sampling times come from (a test's own; empty: the
  // steady clock). The sampling period stays real time.
  explicit plugin_watchdog(uint32 debug_code, now_fn clock = {});
  ~plugin_watchdog();  // stops
  plugin_watchdog(const plugin_watchdog&) = delete;
  plugin_watchdog& operator=(const plugin_watchdog&) = delete;

  // Starts sampling; a threshold of 0 watches nothing. False (traced) when
  // the thread cannot be started.
  bool Start(std::chrono::milliseconds threshold);
  void Stop();

  void Watch(const kivCallMarker* marker);
  void Unwatch(const kivCallMarker* marker);

  // One round of sampling at `now`, as the thread does it; for tests that
  // drive the clock themselves (without Start).
  void TEST_Sample(std::chrono::milliseconds threshold, clock_t::time_point now);

 private:
  struct watched {
    const kivCallMarker* marker = nullptr;
    uint32 watchers = 1;  // a thread may be watched twice (host and worker at once)
    uint64 seq = 0;                     // of the call being timed (odd)
    const kivCallSite* site = nullptr;  // of the call being timed; null: none
    clock_t::time_point first_seen;  // when a sample first saw it
    bool reported = false;
    // Copied when the call is reported: the plug-in may be gone by the
    // time the call's end is seen. Operations are string literals.
    std::string description;
    const char* operation = nullptr;
  };
  void Run(std::chrono::milliseconds threshold);
  void SampleLocked(std::chrono::milliseconds threshold, clock_t::time_point now) KIV_REQUIRES(m_mutex);
  void ReportEnd(const watched& w, clock_t::time_point now);

  const uint32 m_debug_code;
  const now_fn m_clock;
  kivFastMutex m_mutex;
  std::condition_variable_any m_wake;
  std::vector<watched> m_watched KIV_GUARDED_BY(m_mutex);
  bool m_stop KIV_GUARDED_BY(m_mutex) = false;
  std::thread m_thread;  // host thread only
};
