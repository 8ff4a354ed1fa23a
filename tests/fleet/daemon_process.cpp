// DaemonProcess.
#include "tests/fleet/daemon_process.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace kova_fleet {

DaemonProcess::~DaemonProcess() { Kill(); }

// Kills any earlier child first, so one object owns at most one process. True means only that the
// fork worked: a failed exec shows later as exit status 127. argv must start with the program's
// path, as execv does not search PATH.
bool DaemonProcess::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  Kill();
  // Appending keeps the log of earlier runs across a restart. The descriptor closes on exec, while
  // its copies on 1 and 2 stay open.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log < 0) return false;
  std::vector<char*> args;
  // Built before the fork, so the child need not allocate memory.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    return false;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(log);
  pid_ = pid;
  status_ = -1;
  return true;
}

void DaemonProcess::Signal(int sig) {
  // The check matters: kill with -1 would signal every process it may reach.
  if (pid_ > 0) ::kill(pid_, sig);
}

// SIGKILL also ends a stopped process. The wait reaps it, so it is gone on return.
void DaemonProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  pid_ = -1;
}

// Returns -1 on timeout, although status_ then holds the result of the kill, normally 128 + 9 =
// 137.
int DaemonProcess::Terminate(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGCONT);  // a stopped daemon cannot act on SIGTERM
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Exited()) return status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Kill();
  return -1;
}

bool DaemonProcess::Exited() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Once reaped, the pid may be reused, so it must be forgotten.
  pid_ = -1;
  return true;
}

size_t DaemonProcess::ResidentBytes() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

double DaemonProcess::CpuSeconds() const {
  if (pid_ <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces; fields are counted after it.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // Skips ") ", so the first field read is number 3 and i matches the field numbers.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace kova_fleet
