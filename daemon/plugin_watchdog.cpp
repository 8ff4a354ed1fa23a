// plugin_watchdog: the sampling thread.
#include "daemon/plugin_watchdog.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>

plugin_watchdog::plugin_watchdog(uint32 debug_code, now_fn clock)
    : m_debug_code(debug_code), m_clock(clock ? std::move(clock) : now_fn([] { return clock_t::now(); })) {}

plugin_watchdog::~plugin_watchdog() { Stop(); }

bool plugin_watchdog::Start(std::chrono::milliseconds threshold) {
  if (threshold.count() <= 0 || m_thread.joinable()) return true;
  {
    kivAutoLockFastMutex lock(m_mutex);
    m_stop = false;
  }
  // The thread must never take a signal meant for the host's signal thread.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    m_thread = std::thread([this, threshold] { Run(threshold); });
  } catch (const std::exception& e) {
    kivDebug(m_debug_code, "WARNING: cannot start the plug-in watchdog: %s; slow plug-in calls are not traced",
             e.what());
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return m_thread.joinable();
}

void plugin_watchdog::Stop() {
  if (!m_thread.joinable()) return;
  {
    kivAutoLockFastMutex lock(m_mutex);
    m_stop = true;
    m_wake.notify_all();
  }
  m_thread.join();
  kivAutoLockFastMutex lock(m_mutex);
  m_watched.clear();
}

void plugin_watchdog::Watch(const kivCallMarker* marker) {
  kivAutoLockFastMutex lock(m_mutex);
  for (watched& w : m_watched) {
    if (w.marker == marker) {
      ++w.watchers;
      return;
    }
  }
  watched w;
  w.marker = marker;
  m_watched.push_back(std::move(w));
}

void plugin_watchdog::Unwatch(const kivCallMarker* marker) {
  kivAutoLockFastMutex lock(m_mutex);
  auto it = std::find_if(m_watched.begin(), m_watched.end(), [marker](const watched& w) { return w.marker == marker; });
  if (it == m_watched.end()) return;
  // A thread that is the host thread and runs the worker loop too (as
  // tests do) is watched once, for as long as either watches it.
  if (--it->watchers != 0) return;
  // A slow call that ended since the last sample is still said to have.
  if (it->reported) {
    const kivCallMarker::sample_t s = it->marker->Sample();
    if (s.seq != it->seq || s.site != it->site) ReportEnd(*it, m_clock());
  }
  m_watched.erase(it);
}

void plugin_watchdog::ReportEnd(const watched& w, clock_t::time_point now) {
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(now - w.first_seen).count();
  kivDebug(m_debug_code, "WARNING: %s returned from %s after at least %lld ms", w.description.c_str(), w.operation,
           static_cast<long long>(took));
}

void plugin_watchdog::TEST_Sample(std::chrono::milliseconds threshold, clock_t::time_point now) {
  kivAutoLockFastMutex lock(m_mutex);
  SampleLocked(threshold, now);
}

void plugin_watchdog::Run(std::chrono::milliseconds threshold) {
  pthread_setname_np(pthread_self(), "kova-watchdog");
  const auto period = std::max(std::chrono::milliseconds(1), threshold / 2);
  kivAutoLockFastMutex lock(m_mutex);
  while (!m_stop) {
    SampleLocked(threshold, m_clock());
    // Woken early only to stop; a spurious wake-up samples once more.
    m_wake.wait_for(m_mutex.native(), period);
  }
}

void plugin_watchdog::SampleLocked(std::chrono::milliseconds threshold, clock_t::time_point now) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  for (watched& w : m_watched) {
    const kivCallMarker::sample_t s = w.marker->Sample();
    // A call is its sequence number and its site: in a run of calls the
    // number stays and the site moves on.
    const bool same = s.site != nullptr && s.seq == w.seq && s.site == w.site;
    if (w.site != nullptr && !same) {
      // The call timed so far has returned.
      if (w.reported) ReportEnd(w, now);
      w.site = nullptr;
      w.reported = false;
    }
    if (s.site == nullptr) continue;
    if (w.site == nullptr) {
      w.seq = s.seq;
      w.site = s.site;
      w.first_seen = now;
      continue;
    }
    const auto running = now - w.first_seen;
    if (!w.reported && running >= threshold) {
      w.reported = true;
      w.operation = s.operation;
      const char* description = s.site->description != nullptr ? s.site->description : s.site->component;
      try {
        w.description = description;
      } catch (...) {
        w.description.clear();
      }
      kivDebug(m_debug_code, "WARNING: %s has been running %s for %lld ms (slow-call-threshold-ms is %lld)",
               description, w.operation, static_cast<long long>(duration_cast<milliseconds>(running).count()),
               static_cast<long long>(threshold.count()));
    }
  }
}
