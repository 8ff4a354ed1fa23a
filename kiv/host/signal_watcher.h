// SignalWatcher: the host thread that waits for SIGINT and SIGTERM and turns
// the first of them into one SignalStop call on the daemon object.
//
// BlockStopSignals must run before the process creates any thread, so that
// every thread inherits the mask and only the watcher receives the signals.
// Attach, Detach and Stop come from the host's main thread; SignalStop is
// called on the watcher's thread, never while Detach has returned.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "system/kiv_daemon.h"

namespace kiv {

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread it
// creates afterwards) and ignores SIGPIPE, which a daemon writing to sockets
// and pipes must never die of.
bool BlockStopSignals();

class SignalWatcher {
 public:
  explicit SignalWatcher(uint32 trace) : trace_(trace) {}
  ~SignalWatcher() { Stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  bool Start();
  // Stop requests go to `daemon` (lent; the host keeps it alive until
  // Detach). A request that came before is passed on at once.
  void Attach(IKIVDaemonProcess* daemon);
  // Returns once no SignalStop call is running; later signals are traced.
  void Detach();
  void Stop();
  bool StopRequested() const { return requested_.load(); }

 private:
  void Run();
  void OnSignal(int signo);
  // Calls SignalStop once, when a daemon is attached. REQUIRES: mutex_ held.
  void Deliver();

  const uint32 trace_;
  std::mutex mutex_;  // held across SignalStop so that Detach can wait for it
  IKIVDaemonProcess* daemon_ = nullptr;  // guarded by mutex_
  bool delivered_ = false;               // guarded by mutex_
  std::atomic<bool> requested_{false};   // changed under mutex_
  std::atomic<bool> quitting_{false};
  std::thread thread_;
};

}  // namespace kiv
