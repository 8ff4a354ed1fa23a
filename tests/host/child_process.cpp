/*
 * Runs a program with its three standard streams on pipes, and receives datagrams on a private
 * socket, for tests that wait on another process. Output is read only inside the waiting calls:
 * Pump moves what is ready from the pipes into memory, and the line search and the exit wait loop
 * over it until their deadline. Both searches keep a position that only moves forward, so a later
 * wait never matches what an earlier one consumed.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace hosttest {

namespace {

// Rounds down to whole milliseconds, so 1.9 ms left gives 1. A passed deadline gives 0, because
// poll takes a negative timeout as "wait for ever"; with 0 it still reports data already there.
int RemainingMs(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these six descriptors out of the child; the dup2 actions below make copies
  // 0, 1 and 2 without the flag. An inherited write end would keep a pipe from reaching its end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so both are reset; otherwise a test runner that
  // ignores SIGINT would start a child with it ignored too.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const std::string& add : env) environment.push_back(add);
  std::vector<char*> envp;
  // Pointers are taken only once the vector is complete, since growing it may move the strings.
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  if (::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool ChildProcess::Pump(Deadline deadline) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  const int ready = ::poll(fds, n, RemainingMs(deadline));
  // True makes the caller loop again, and the time left is worked out afresh, so interruptions do
  // not stretch the deadline.
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    const bool is_err = fds[i].fd == err_fd_;
    if (got <= 0) {
      ::close(fds[i].fd);
      (is_err ? err_fd_ : out_fd_) = -1;
      // Text after the last newline would be lost at end of file, so it becomes a line of its own.
      if (is_err && !err_partial_.empty()) {
        err_lines_.push_back(err_partial_);
        err_partial_.clear();
      }
      continue;
    }
    if (!is_err) {
      out_.append(buffer, static_cast<size_t>(got));
      continue;
    }
    err_partial_.append(buffer, static_cast<size_t>(got));
    size_t newline;
    while ((newline = err_partial_.find('\n')) != std::string::npos) {
      err_lines_.push_back(err_partial_.substr(0, newline));
      err_partial_.erase(0, newline + 1);
    }
  }
  return true;
}

bool ChildProcess::WaitForLine(const std::string& text, Deadline deadline) {
  for (;;) {
    for (; scanned_ < err_lines_.size(); ++scanned_) {
      if (err_lines_[scanned_].find(text) != std::string::npos) {
        ++scanned_;
        return true;
      }
    }
    if (!Pump(deadline)) return false;
  }
}

int ChildProcess::Wait(Deadline deadline) {
  if (pid_ <= 0) return -1;
  // Both pipes are drained before reaping, because a child that fills an unread pipe would block
  // and never exit.
  while (Pump(deadline)) {
  }
  if (out_fd_ >= 0 || err_fd_ >= 0) return -1;  // deadline: the destructor kills it
  int status = 0;
  if (::waitpid(pid_, &status, 0) != pid_) return -1;
  // Forgetting the pid keeps Signal and the destructor from hitting an unrelated process that was
  // given the same number.
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ChildProcess::Signal(int signo) {
  if (pid_ > 0) ::kill(pid_, signo);
}

void ChildProcess::WriteInput(const std::string& text) {
  if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
}

NotifySocket::NotifySocket() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kova-notify-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  path_ = dir_ + "/notify.sock";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool NotifySocket::WaitFor(const std::string& message, Deadline deadline) {
  for (;;) {
    for (; scanned_ < messages_.size(); ++scanned_) {
      if (messages_[scanned_] == message) {
        ++scanned_;
        return true;
      }
    }
    if (fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, RemainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0) return false;
    // One datagram may carry several newline-separated assignments.
    std::string text(buffer, static_cast<size_t>(got));
    size_t start = 0;
    // For "READY=1\nSTATUS=Running" (22 bytes) the cuts are 0 to 7 and 8 to 22, then start becomes
    // 23 and the loop ends. Empty pieces, such as the one after a trailing newline, are dropped.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) messages_.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
}

}  // namespace hosttest
