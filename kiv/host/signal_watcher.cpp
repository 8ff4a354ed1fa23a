// The stop-signal thread of the host.
#include "kiv/host/signal_watcher.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "system/kiv_debug.h"

namespace kiv {

namespace {

// Turns SIGINT and SIGTERM into an ordinary call: both stay blocked, and one thread collects them
// with sigwaitinfo, so SignalStop runs outside any signal handler and may take locks. The host
// calls BlockStopSignals, Start, Attach, Detach and Stop in that order. A request is recorded in
// requested_ apart from its delivery, so one that arrives before Attach is kept.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

bool BlockStopSignals() {
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = StopSignals();
  return ::pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

bool SignalWatcher::Start() {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    kivDebug(trace_, "ERROR cannot start the signal thread: %s", e.what());
    return false;
  }
  ::pthread_setname_np(thread_.native_handle(), "kiv-signals");
  return true;
}

void SignalWatcher::Attach(IKIVDaemonProcess* daemon) {
  std::lock_guard<std::mutex> lock(mutex_);
  daemon_ = daemon;
  // If SIGTERM arrives while no daemon is attached, OnSignal sets requested_ but Deliver leaves
  // delivered_ false; the call is then made here, on the attaching thread.
  if (requested_.load() && !delivered_) Deliver();
}

void SignalWatcher::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  daemon_ = nullptr;
}

void SignalWatcher::Stop() {
  if (!thread_.joinable()) return;
  // The watcher takes the wake-up for itself: a signal sent to its thread
  // is pending there alone, and the flag tells it from a real request.
  quitting_.store(true);
  ::pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWatcher::Run() {
  const sigset_t set = StopSignals();
  while (!quitting_.load()) {
    siginfo_t info;
    const int signo = ::sigwaitinfo(&set, &info);
    if (signo < 0) {
      if (errno == EINTR) continue;
      kivDebug(trace_, "ERROR waiting for signals: %s", std::strerror(errno));
      return;
    }
    // The SIGTERM sent by Stop ends up here; passing it on would record a stop request that nobody
    // made.
    if (quitting_.load()) return;
    OnSignal(signo);
  }
}

void SignalWatcher::OnSignal(int signo) {
  const char* name = signo == SIGINT ? "SIGINT" : "SIGTERM";
  std::lock_guard<std::mutex> lock(mutex_);
  if (requested_.load()) {
    kivDebug(trace_, "WARNING: stop already requested (%s ignored)", name);
    return;
  }
  requested_.store(true);
  kivDebug(trace_, "Stop requested by %s", name);
  Deliver();
}

void SignalWatcher::Deliver() {
  if (daemon_ == nullptr) return;  // Attach passes it on
  // Set before the call, so a SignalStop that throws still counts as delivered and is not
  // repeated.
  delivered_ = true;
  try {
    daemon_->SignalStop();
  } catch (const std::exception& e) {
    kivDebug(trace_, "ERROR SignalStop threw: %s", e.what());
  } catch (...) {
    kivDebug(trace_, "ERROR SignalStop threw an unknown exception");
  }
}

}  // namespace kiv
