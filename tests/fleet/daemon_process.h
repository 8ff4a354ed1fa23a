// DaemonProcess: one kovad of a test fleet, run as a child process with its
// standard error in a log file of its own (a fleet of hundreds cannot keep a
// pipe per daemon drained). Start, SIGKILL, SIGSTOP/SIGCONT, a clean stop,
// and its resident memory and CPU time from /proc.
//
// Used from one thread (the fleet driver).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace kova_fleet {

class DaemonProcess {
 public:
  DaemonProcess() = default;
  ~DaemonProcess();  // SIGKILLs a child that still runs.
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Starts `argv[0]` with `argv`, its standard output and error appended to
  // `log_path`. False when fork or exec failed (the log says why).
  bool Start(const std::vector<std::string>& argv, const std::string& log_path);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // SIGKILL and reap.
  void Kill();
  void Stop() { Signal(SIGSTOP); }
  void Continue() { Signal(SIGCONT); }
  // SIGTERM, then waits up to `timeout` for the exit; returns the exit
  // status (128+N for a signal) or -1 when it did not exit in time (it is
  // then killed).
  int Terminate(std::chrono::milliseconds timeout);
  // True when the child has exited on its own (reaped; the status is kept).
  bool Exited();
  int exit_status() const { return status_; }

  // VmRSS in bytes, 0 when unknown.
  size_t ResidentBytes() const;
  // User plus system CPU time since start, in seconds.
  double CpuSeconds() const;

 private:
  void Signal(int sig);

  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace kova_fleet
