// ChildProcess: a program run as a child for the host tests, with its
// standard input, output and error on pipes, and NotifySocket, a datagram
// socket standing in for systemd's notification socket. Every wait takes a
// deadline and waits for a condition, never for a fixed time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace hosttest {

using Deadline = std::chrono::steady_clock::time_point;
inline Deadline In(std::chrono::milliseconds ms) { return std::chrono::steady_clock::now() + ms; }

class ChildProcess {
 public:
  // Starts argv[0] with `argv` and `env` (NAME=VALUE) added to this
  // process's environment; the child starts with the default signal mask.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Reads standard error until a line containing `text` arrives; false at
  // the deadline or at the end of the output.
  bool WaitForLine(const std::string& text, Deadline deadline);
  // Reads both outputs to their end and reaps the child; its exit code, or
  // -1 at the deadline (the child is then killed), or 128 + signal.
  int Wait(Deadline deadline);
  void Signal(int signo);
  void WriteInput(const std::string& text);

  const std::vector<std::string>& ErrorLines() const { return err_lines_; }
  const std::string& Output() const { return out_; }

 private:
  // Reads what is available within the deadline; false at the deadline or
  // when both pipes are at their end.
  bool Pump(Deadline deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_partial_;
  std::vector<std::string> err_lines_;
  size_t scanned_ = 0;  // lines WaitForLine has looked at
};

class NotifySocket {
 public:
  NotifySocket();  // bound to a fresh path in the temporary directory
  ~NotifySocket();
  const std::string& path() const { return path_; }
  // Receives messages until one equal to `message` arrives; false at the deadline.
  bool WaitFor(const std::string& message, Deadline deadline);
  const std::vector<std::string>& Messages() const { return messages_; }

 private:
  int fd_ = -1;
  std::string dir_;
  std::string path_;
  std::vector<std::string> messages_;
  size_t scanned_ = 0;
};

}  // namespace hosttest
