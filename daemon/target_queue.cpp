// target_queue: the ring, its consumer thread and the drain at close.
#include "daemon/target_queue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/plugin_watchdog.h"
#include "system/template/bexSmartPointer.h"

namespace {

// Drops of one target are traced at most this often.
constexpr auto kDropTraceInterval = std::chrono::seconds(1);
// How often a closer waiting for the drain looks at the queue's clock (a
// test's clock moves without waking anyone).
constexpr auto kDrainPoll = std::chrono::milliseconds(10);

}  // namespace

// Everything the consumer thread uses, so that a thread left inside a slow
// RaiseAlert at shutdown keeps it alive after the queue is gone.
struct target_queue::state {
  state(IKOVATarget* t, std::shared_ptr<plugin_info> i, uint32 cap, uint32 code, now_fn now)
      : info(std::move(i)),
        debug_code(code),
        clock(now ? std::move(now) : now_fn([] { return clock_t::now(); })),
        capacity(std::max<uint32>(cap, 1)),
        ring(new IKOVAAlert*[std::max<uint32>(cap, 1)]()) {
    target.Attach(t);
  }
  ~state() {
    for (uint32 i = 0; i < count; ++i) ring[(head + i) % capacity]->Release();
  }

  // Waits on `cv` with m_mutex held by the caller's kivAutoLockFastMutex.
  template <typename Wait>
  void wait(std::condition_variable& cv, Wait&& how) KIV_REQUIRES(mutex) {
    std::unique_lock<std::mutex> native(mutex.native(), std::adopt_lock);
    how(cv, native);
    native.release();
  }

  void run();
  // Takes the drops not traced yet when a trace is due at `now`; 0 when
  // none is.
  uint64 take_drop_report(clock_t::time_point now) KIV_REQUIRES(mutex);
  void trace_drops(uint64 count, uint64 total);
  // Stops the watchdog's timing of the consumer; the consumer's thread
  // must still run.
  void unwatch() KIV_REQUIRES(mutex);

  bexSmartPointer<IKOVATarget> target;
  const std::shared_ptr<plugin_info> info;
  const uint32 debug_code;
  const now_fn clock;
  const uint32 capacity;

  kivFastMutex mutex;
  std::condition_variable work;  // the consumer waits for alerts or the close
  std::condition_variable idle;  // Close and TEST_WaitIdle wait for the consumer
  const std::unique_ptr<IKOVAAlert*[]> ring;  // the slots, guarded by `mutex`
  uint32 head KIV_GUARDED_BY(mutex) = 0;
  uint32 count KIV_GUARDED_BY(mutex) = 0;
  bool closed KIV_GUARDED_BY(mutex) = false;
  bool waiting KIV_GUARDED_BY(mutex) = false;  // the consumer sleeps on `work`
  bool busy KIV_GUARDED_BY(mutex) = false;     // the consumer is inside RaiseAlert
  bool ended KIV_GUARDED_BY(mutex) = false;    // the consumer has returned
  // The watchdog that times the consumer's calls, and the consumer's call
  // marker once it is watched; the one who sees both set unwatches and
  // clears them (the consumer as it ends, or Drain when it gives up).
  plugin_watchdog* watchdog KIV_GUARDED_BY(mutex) = nullptr;
  const kivCallMarker* marker KIV_GUARDED_BY(mutex) = nullptr;
  uint64 dropped KIV_GUARDED_BY(mutex) = 0;
  uint64 unreported KIV_GUARDED_BY(mutex) = 0;
  clock_t::time_point last_report KIV_GUARDED_BY(mutex){};
};

uint64 target_queue::state::take_drop_report(clock_t::time_point now) {
  if (unreported == 0) return 0;
  if (last_report != clock_t::time_point{} && now - last_report < kDropTraceInterval) return 0;
  last_report = now;
  const uint64 n = unreported;
  unreported = 0;
  return n;
}

void target_queue::state::trace_drops(uint64 n, uint64 total) {
  kivDebug(debug_code, "WARNING: %s is not keeping up: its queue of %u alerts was full, %llu alerts dropped (%llu in all)",
           info->label.c_str(), capacity, static_cast<unsigned long long>(n), static_cast<unsigned long long>(total));
}

void target_queue::state::run() {
  pthread_setname_np(pthread_self(), "kova-target");
  kivCrashReportPrepareThread();
  kivAutoLockFastMutex lock(mutex);
  if (watchdog != nullptr) {
    marker = &t_kivCall;
    watchdog->Watch(marker);
  }
  for (;;) {
    while (count == 0 && !closed) {
      waiting = true;
      wait(work, [](std::condition_variable& cv, std::unique_lock<std::mutex>& l) { cv.wait(l); });
      waiting = false;
    }
    if (count == 0) break;  // closed, and everything delivered
    IKOVAAlert* alert = ring[head];
    ring[head] = nullptr;
    head = (head + 1) % capacity;
    --count;
    busy = true;
    const uint64 late = unreported != 0 ? take_drop_report(clock()) : 0;
    const uint64 total = dropped;
    mutex.Unlock();
    if (late != 0) trace_drops(late, total);
    plugin_call(debug_code, *info, "RaiseAlert", [&] { return target->RaiseAlert(alert); });
    alert->Release();
    mutex.Lock();
    busy = false;
    if (count == 0) idle.notify_all();
  }
  unwatch();
  ended = true;
  idle.notify_all();
}

void target_queue::state::unwatch() {
  if (watchdog != nullptr && marker != nullptr) watchdog->Unwatch(marker);
  watchdog = nullptr;
  marker = nullptr;
}

target_queue::target_queue(IKOVATarget* target, std::shared_ptr<plugin_info> info, uint32 capacity,
                           uint32 debug_code, now_fn clock)
    : m_state(std::make_shared<state>(target, std::move(info), capacity, debug_code, std::move(clock))) {}

target_queue::~target_queue() {
  if (!m_drained) Drain(m_state->clock());
}

bool target_queue::Start(plugin_watchdog* watchdog) {
  if (m_started) return true;
  {
    kivAutoLockFastMutex lock(m_state->mutex);
    m_state->watchdog = watchdog;
  }
  try {
    m_thread = std::thread([s = m_state] { s->run(); });
  } catch (const std::exception& e) {
    kivDebug(m_state->debug_code, "ERROR %s: cannot start its alert thread: %s", m_state->info->label.c_str(),
             e.what());
    return false;
  }
  m_started = true;
  return true;
}

bool target_queue::Push(IKOVAAlert* alert) {
  state& s = *m_state;
  uint64 report = 0;
  uint64 total = 0;
  {
    kivAutoLockFastMutex lock(s.mutex);
    if (s.closed) {
      ++s.dropped;  // counted in the drain's report
      return false;
    }
    if (s.count == s.capacity) {
      ++s.dropped;
      ++s.unreported;
      report = s.take_drop_report(s.clock());
      total = s.dropped;
    } else {
      alert->AddRef();
      s.ring[(s.head + s.count) % s.capacity] = alert;
      ++s.count;
      if (s.waiting) s.work.notify_one();
      return true;
    }
  }
  if (report != 0) s.trace_drops(report, total);
  return false;
}

void target_queue::Close() {
  state& s = *m_state;
  kivAutoLockFastMutex lock(s.mutex);
  s.closed = true;
  s.work.notify_one();
}

bool target_queue::Drain(clock_t::time_point deadline) {
  if (m_drained) return true;
  m_drained = true;
  Close();
  state& s = *m_state;
  bool ended = false;
  uint32 undelivered = 0;
  bool busy = false;
  uint64 late = 0;
  uint64 total = 0;
  {
    kivAutoLockFastMutex lock(s.mutex);
    while (m_started && !s.ended) {
      const auto now = s.clock();
      if (now >= deadline) break;
      const auto slice = std::min<clock_t::duration>(deadline - now, kDrainPoll);
      s.wait(s.idle, [&](std::condition_variable& cv, std::unique_lock<std::mutex>& l) { cv.wait_for(l, slice); });
    }
    ended = !m_started || s.ended;
    // A thread still running is not watched from now on (its watchdog may
    // go before it ends).
    s.unwatch();
    if (!ended) {
      // The deadline passed: what is still queued is not delivered.
      undelivered = s.count;
      for (uint32 i = 0; i < s.count; ++i) {
        IKOVAAlert*& slot = s.ring[(s.head + i) % s.capacity];
        slot->Release();
        slot = nullptr;
      }
      s.dropped += s.count;
      s.count = 0;
      busy = s.busy;
    }
    late = s.unreported;
    s.unreported = 0;
    total = s.dropped;
  }
  if (late != 0 && undelivered == 0) s.trace_drops(late, total);
  if (!ended) {
    kivDebug(s.debug_code, "WARNING: %s: %u alerts not delivered by the shutdown deadline (%llu dropped in all)%s",
             s.info->label.c_str(), undelivered, static_cast<unsigned long long>(total),
             busy ? "; it is still inside RaiseAlert, left to finish on its own thread, and is not shut down" : "");
  }
  if (!m_thread.joinable()) return true;
  if (busy) {
    // Its thread holds the state and the target until the call returns.
    m_thread.detach();
    return false;
  }
  m_thread.join();  // not in the plug-in: it ends as soon as it runs
  return true;
}

uint64 target_queue::Dropped() const {
  kivAutoLockFastMutex lock(m_state->mutex);
  return m_state->dropped;
}

void target_queue::TEST_WaitIdle() {
  state& s = *m_state;
  kivAutoLockFastMutex lock(s.mutex);
  while (s.count != 0 || s.busy) {
    s.wait(s.idle, [](std::condition_variable& cv, std::unique_lock<std::mutex>& l) { cv.wait(l); });
  }
}
