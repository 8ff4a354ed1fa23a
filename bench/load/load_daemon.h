// LoadDaemon: a private kovad for the load generator, in a temporary
// directory with its own configuration and run directories. Its output goes
// to a log file there. Used from one thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace kova_load {

class LoadDaemon {
 public:
  LoadDaemon() = default;
  ~LoadDaemon();  // stops the daemon and removes the directory
  LoadDaemon(const LoadDaemon&) = delete;
  LoadDaemon& operator=(const LoadDaemon&) = delete;

  // Starts `kovad`; `tcp_port` 0 keeps the IP listener off. Waits (up to
  // `timeout_s`) until the local socket accepts connections. False with
  // `error` set on failure.
  bool Start(const std::string& kovad, int tcp_port, double timeout_s, std::string& error);
  // The same with a whole kovad.conf (and kiv.conf when not empty) of the
  // caller's.
  bool StartWith(const std::string& kovad, const std::string& kovad_conf, const std::string& kiv_conf,
                 double timeout_s, std::string& error);
  // SIGTERM, then waits up to 30 s; the exit status or -1.
  int Stop();

  std::string socket_path() const { return run_dir_ + "/net.kova.kova.sock"; }
  std::string log_path() const { return root_ + "/kovad.log"; }
  pid_t pid() const { return pid_; }

 private:
  std::string root_;
  std::string run_dir_;
  pid_t pid_ = -1;
};

// A loopback TCP port that was free a moment ago; -1 on failure.
int FreeLoopbackPort();

}  // namespace kova_load
