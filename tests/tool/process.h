// Test helpers for end-to-end runs: a child process with pipes on its
// standard streams, and a real kovad in a temporary directory.
//
// Every wait takes a deadline; nothing sleeps for a fixed time. Used from
// the test's thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace kova_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A child process started with fork/exec; its stdin, stdout and stderr are
// pipes the helper reads without blocking.
class Child {
 public:
  Child() = default;
  ~Child();  // kills and reaps a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts `argv[0]` (a path) with the arguments; false when fork or exec
  // fails (exec failure shows as exit code 127).
  bool Start(const std::vector<std::string>& argv);
  // Writes all of `text` to the child's stdin (blocking while the pipe is
  // full, reading its output meanwhile so neither side stalls).
  bool Write(const std::string& text);
  void CloseStdin();

  // Reads output until `done(stdout, stderr)` is true or the deadline
  // passes; true when the condition was met.
  bool WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
               Clock::duration timeout);
  // Waits for a stdout line containing `text`.
  bool WaitForLine(const std::string& text, Clock::duration timeout);
  // Waits for the exit, collecting output; the exit code, 128+signal for a
  // signal, or -1 on timeout (the child is left running).
  int Wait(Clock::duration timeout);
  void Kill(int signal);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !exited_; }

 private:
  // Polls the output pipes for at most `timeout_ms`; false when both closed.
  bool Pump(int timeout_ms);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
};

// Result of running a program to its end.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};
// Runs `argv` with `input` on stdin and waits (up to `timeout`) for it.
Result RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
               Clock::duration timeout = 60s);

// A kovad with its own configuration and run directories, started by Start
// and stopped (SIGTERM, then reaped) by Stop or the destructor.
class Daemon {
 public:
  Daemon();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // `settings` is the body of the [settings] table of kovad.conf; by
  // default the IP listener is off. `kiv_conf`, when not empty, is written
  // as kiv.conf. Waits until the local socket accepts a connection. False
  // (with the daemon's stderr in `log()`) on failure.
  bool Start(const std::string& settings = "ip-enabled = false\n", const std::string& kiv_conf = {});
  // A directory for the test's own files, removed with the daemon's.
  const std::string& root() const { return root_; }
  // Stops the daemon; its exit code (-1 when it had to be killed).
  int Stop();

  const std::string& run_dir() const { return run_dir_; }
  std::string socket_path() const;
  std::string log() const { return child_.err(); }
  bool running() const { return child_.running(); }

 private:
  std::string root_;
  std::string config_dir_;
  std::string run_dir_;
  Child child_;
};

// A TCP port on loopback that was free a moment ago.
int FreeTcpPort();

// The kova tool and the daemon of this build.
std::string KovaPath();
std::string KovadPath();

}  // namespace kova_test
