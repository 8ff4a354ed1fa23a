// Child processes and temporary daemons for the end-to-end tests.
#include "tests/tool/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace kova_test {
namespace {

// Turns a deadline into a poll timeout from 0 to 100 ms: 250 ms left gives 100, a passed deadline
// gives 0. The floor matters because poll waits forever on a negative value. The cap makes callers
// look again at their condition and the child regularly.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 100));
}

// Resetting the caller's variable to -1 makes a repeated call harmless; otherwise it could close
// an unrelated descriptor that got the same number.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool CanConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must both fit, so a path exactly as long as sun_path is
  // refused.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A socket file may exist with nobody behind it; connect succeeds only if something is
  // listening.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Child::~Child() {
  // The blocking reap after SIGKILL keeps a killed child from staying behind as a zombie.
  if (running()) {
    Kill(SIGKILL);
    Reap(true);
  }
  CloseFd(in_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
}

bool Child::Start(const std::vector<std::string>& argv) {
  int in[2], out[2], err[2];
  // O_CLOEXEC closes the child's spare pipe ends at exec, while the copies dup2 makes stay open.
  // Without it the child would hold the write end of its own stdin and never see end of input.
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return false;
  // Built before fork, so the child has no memory to allocate between fork and exec. The pointers
  // refer to argv's strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent has closed the child's ends by now, so its reads can reach EOF once the last writer
  // is gone.
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  // Pump reads until EAGAIN and Write must be able to turn to the output, so none of these
  // descriptors may block.
  for (int fd : {in_, out_fd_, err_fd_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // True means only that the fork worked; a failed exec shows up later as exit code 127.
  return true;
}

// Returns false only when both output pipes were already closed on entry. A timeout returns true,
// so true does not mean that text arrived.
bool Child::Pump(int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return true;
  char buffer[65536];
  for (int i = 0; i < n; ++i) {
    // Any event counts, not just POLLIN: a hang-up has to reach read, which then reports EOF.
    if (fds[i].revents == 0) continue;
    // A reference, so that CloseFd below resets the member itself.
    int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        sink.append(buffer, static_cast<size_t>(got));
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) break;
      CloseFd(fd);  // EOF or a hard error
      break;
    }
  }
  return true;
}

bool Child::Reap(bool block) {
  // After a successful waitpid the pid may be reused, so the stored result is returned without
  // asking again.
  if (pid_ <= 0 || exited_) return exited_;
  const pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
  if (r == pid_) exited_ = true;
  return exited_;
}

// Feeds the child's stdin while collecting its output. If it only wrote, a child blocked on a full
// output pipe would stop reading and both sides would wait on each other.
bool Child::Write(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    if (in_ < 0) return false;
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    pollfd writable{in_, POLLOUT, 0};
    ::poll(&writable, 1, 10);
    Pump(0);
    // Once the child has exited, nobody is left to read the rest.
    if (Reap(false)) return false;
  }
  return true;
}

void Child::CloseStdin() { CloseFd(in_); }

// The predicate sees all text captured so far, not just new text, and is tested before the
// deadline, so even a zero timeout checks once.
bool Child::WaitFor(const std::function<bool(const std::string&, const std::string&)>& done,
                    Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    if (done(out_, err_)) return true;
    if (Clock::now() >= deadline) return false;
    if (!Pump(RemainingMs(deadline))) {
      // Both pipes closed: nothing more can arrive.
      return done(out_, err_);
    }
  }
}

// Only finished lines are searched: with "ab\ncd" captured, "cd" is not found until its newline
// arrives. The text may be any part of a line.
bool Child::WaitForLine(const std::string& text, Clock::duration timeout) {
  return WaitFor(
      [&](const std::string& out, const std::string&) {
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
          if (out.compare(start, nl - start, text) == 0 ||
              std::string_view(out).substr(start, nl - start).find(text) != std::string_view::npos) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

int Child::Wait(Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  // Waiting for EOF on both pipes as well as the exit keeps the child's last output from being
  // lost.
  while (!(Reap(false) && out_fd_ < 0 && err_fd_ < 0)) {
    if (Clock::now() >= deadline) return -1;
    if (!Pump(RemainingMs(deadline))) {
      // Output closed; wait for the exit itself.
      if (Reap(false)) break;
      // Polling no descriptors is a 5 ms sleep, which avoids a busy loop when the pipes are closed
      // but the child still runs.
      pollfd none{};
      ::poll(&none, 0, 5);
    }
  }
  CloseFd(in_);
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Child::Kill(int signal) {
  if (running()) ::kill(pid_, signal);
}

Result RunProgram(const std::vector<std::string>& argv, const std::string& input, Clock::duration timeout) {
  Result run;
  Child child;
  if (!child.Start(argv)) return run;
  child.Write(input);
  // Gives a child that reads to end of input its EOF; without it such a child would run into the
  // timeout.
  child.CloseStdin();
  // On a timeout this is -1, and the Child destructor kills the process on return.
  run.code = child.Wait(timeout);
  run.out = child.out();
  run.err = child.err();
  return run;
}

Daemon::Daemon() {
  char pattern[] = "/tmp/kova-tool-test-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  root_ = made != nullptr ? made : "/tmp";
  config_dir_ = root_ + "/config";
  run_dir_ = root_ + "/run";
  std::filesystem::create_directories(config_dir_);
  std::filesystem::create_directories(run_dir_);
}

Daemon::~Daemon() {
  // The daemon is stopped first so that it is not using the files while they are removed.
  if (child_.running()) Stop();
  // If mkdtemp failed, root_ is plain /tmp; the prefix test keeps that from being wiped.
  if (root_.rfind("/tmp/kova-tool-test-", 0) == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

std::string Daemon::socket_path() const { return run_dir_ + "/net.kova.kova.sock"; }

bool Daemon::Start(const std::string& settings, const std::string& kiv_conf) {
  {
    // The enclosing block closes the stream, so the settings are on file before the daemon starts.
    std::ofstream conf(config_dir_ + "/kovad.conf");
    conf << "[settings]\n" << settings;
  }
  if (!kiv_conf.empty()) {
    std::ofstream conf(config_dir_ + "/kiv.conf");
    conf << kiv_conf;
  }
  // No plug-in modules: the tests see only what they write themselves.
  const std::string no_modules = root_ + "/modules";
  std::filesystem::create_directories(no_modules);
  if (!child_.Start({KovadPath(), "--config-dir", config_dir_, "--run-dir", run_dir_, "--module-path", no_modules})) {
    return false;
  }
  // Readiness means that the socket accepts a connection, tried about every 20 ms for up to 30
  // seconds.
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    if (CanConnect(socket_path())) return true;
    // The predicate never holds, so this is a pause that also drains output and keeps the daemon
    // from blocking on a full pipe.
    child_.WaitFor([](const std::string&, const std::string&) { return false; }, 20ms);
    if (child_.Wait(0s) >= 0) return false;  // it exited
  }
  return false;
}

// Asks with SIGTERM and falls back to SIGKILL after 30 seconds. The forced case returns -1, so a
// test can tell it from a normal exit; a daemon that has already ended gives its stored status.
int Daemon::Stop() {
  if (!child_.running()) return child_.Wait(0s);
  child_.Kill(SIGTERM);
  const int code = child_.Wait(30s);
  if (code >= 0) return code;
  child_.Kill(SIGKILL);
  child_.Wait(30s);
  return -1;
}

int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The port is held only
  // until the close below.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

std::string KovaPath() { return std::string(KOVA_BIN_DIR) + "/kova"; }
std::string KovadPath() { return std::string(KOVA_BIN_DIR) + "/kovad"; }

}  // namespace kova_test
