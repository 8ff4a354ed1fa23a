// target_queue: one target plug-in's alerts, handed to it on a thread of
// its own, so a target that takes its time never holds up the worker.
//
// Owns a bounded ring of counted alert references (allocated once, at
// construction), the thread that hands them to the target one at a time in
// the order they were pushed, and a counted reference to the target.
//
// Threads: the worker pushes (Push allocates nothing and never waits for
// the target: the queue's lock is never held across a call into it; an
// alert that finds the ring full is dropped and counted, and the drops are
// traced at most once per second per target, naming it); the queue's own
// thread pops and calls the target; the host thread starts, closes and
// drains it. One mutex (`mutex` in the shared state) guards the ring, its
// count, the closed, waiting, busy and ended flags, the drop counts and the
// watchdog's registration of the thread. Every push and the close happen
// under it and notify; the consumer re-checks the ring and the closed flag
// under it before every wait, so no wake-up can be lost.
//
// Alerts are shared, not copied: the same object goes to the uplinks and
// viewers on the worker while the target reads it here. That is safe
// because nothing changes an alert once it has been raised: the daemon
// never does, and the alert's contract (system/kova_alert.h) forbids its
// raiser and every receiver to.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "daemon/plugin_call.h"
#include "system/kiv.h"

class plugin_watchdog;

class target_queue {
 public:
  using clock_t = std::chrono::steady_clock;
  using now_fn = std::function<clock_t::time_point()>;

  // Holds `capacity` alerts (at least 1). `clock` times the drop traces
  // and the drain deadline (a test's own; empty: the steady clock).
  target_queue(IKOVATarget* target, std::shared_ptr<plugin_info> info, uint32 capacity, uint32 debug_code,
               now_fn clock = {});
  // Drains with no time to wait, if Drain was not called.
  ~target_queue();
  target_queue(const target_queue&) = delete;
  target_queue& operator=(const target_queue&) = delete;

  // Host thread: starts the thread; its calls are watched by `watchdog`
  // (may be null) until Drain. False (traced) when no thread can be made.
  bool Start(plugin_watchdog* watchdog);
  // Worker thread: queues `alert` with a reference of its own; false when
  // it was dropped (ring full, or closed).
  bool Push(IKOVAAlert* alert);
  // Host thread: takes no more alerts (later pushes are dropped); the
  // thread goes on delivering what is queued. Does not wait.
  void Close();
  // Host thread: closes, and waits until the thread has handed the target
  // every queued alert, or until `deadline` on the queue's clock. Past the deadline the alerts not yet delivered are
  // dropped (traced), and a target still inside RaiseAlert is left to its
  // thread, which holds what it needs. True when the thread has ended and
  // been joined: only then may the target's Shutdown be called.
  bool Drain(clock_t::time_point deadline);

  // Alerts dropped so far. Any thread.
  uint64 Dropped() const;
  // Waits until every alert pushed so far has been delivered; tests only.
  void TEST_WaitIdle();

 private:
  struct state;
  std::shared_ptr<state> m_state;
  bool m_started = false;                 // host thread only
  bool m_drained = false;                 // host thread only
  std::thread m_thread;                   // host thread only
};
