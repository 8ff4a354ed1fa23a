// The load generator's private daemon.
#include "bench/load/load_daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// Runs a kovad process in a temporary directory of its own for the length of a measurement. Start
// builds a small configuration and passes it to StartWith, which writes the files, spawns the
// process and polls its Unix socket until a connection succeeds. `pid_` is shared by all of them:
// it is positive while there is a child to reap and -1 after that, which lets Stop be called again
// without harm. The destructor stops the process first and removes the directory afterwards.
extern char** environ;

namespace kova_load {
namespace {

// Probes for readiness with a real connection, since a socket file can exist before anything
// listens on it. The connection is closed at once.
bool CanConnect(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must both fit, hence >= and the + 1 in the copy.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

LoadDaemon::~LoadDaemon() {
  Stop();
  if (!root_.empty()) {
    // The overload with an error code does not throw, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
}

bool LoadDaemon::Start(const std::string& kovad, int tcp_port, double timeout_s, std::string& error) {
  const std::string conf = tcp_port > 0 ? "[settings]\nip-port = " + std::to_string(tcp_port) + "\n"
                                        : std::string("[settings]\nip-enabled = false\n");
  return StartWith(kovad, conf, "", timeout_s, error);
}

bool LoadDaemon::StartWith(const std::string& kovad, const std::string& kovad_conf, const std::string& kiv_conf,
                           double timeout_s, std::string& error) {
  // A second start reuses the directory, and with it the log, which is opened for appending.
  if (root_.empty()) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/kova-load-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error = std::string("cannot create a temporary directory: ") + std::strerror(errno);
      return false;
    }
    root_ = pattern;
  }
  run_dir_ = root_ + "/run";
  const std::string config_dir = root_ + "/config";
  // No plug-in modules: the load is measured on the daemon alone, as it was
  // before the built plug-ins existed (the machine-status agent writes too).
  const std::string module_dir = root_ + "/modules";
  std::filesystem::create_directories(run_dir_);
  std::filesystem::create_directories(config_dir);
  std::filesystem::create_directories(module_dir);
  {
    // The inner block closes the file, and so writes it out, before the daemon is spawned to read
    // it.
    std::ofstream conf(config_dir + "/kovad.conf");
    conf << kovad_conf;
  }
  if (!kiv_conf.empty()) {
    std::ofstream conf(config_dir + "/kiv.conf");
    conf << kiv_conf;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must come after the open above: the actions run in order, and stderr has to copy the log
  // descriptor, not the inherited stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::string config_arg = config_dir;
  std::string run_arg = run_dir_;
  std::string module_arg = module_dir;
  char* argv[] = {const_cast<char*>(kovad.c_str()), const_cast<char*>("--config-dir"), config_arg.data(),
                  const_cast<char*>("--run-dir"), run_arg.data(), const_cast<char*>("--module-path"),
                  module_arg.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, kovad.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the message uses `rc` and not errno.
  if (rc != 0) {
    pid_ = -1;
    error = "cannot start " + kovad + ": " + std::strerror(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(socket_path())) return true;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Getting its pid means it has exited and been reaped,
    // so fail now instead of waiting for the deadline, and forget the pid, which the system may
    // give to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error = "kovad exited during start-up (log: " + log_path() + ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  error = "kovad did not open " + socket_path() + " in time";
  return false;
}

// Asks the daemon to end with SIGTERM, waits up to 30 s, then kills it. Returns its exit status,
// or -1 if there was no child, it died by a signal or it had to be killed.
int LoadDaemon::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

// Finds a port by binding to port 0, as the zeroed address has it, which lets the kernel choose;
// getsockname then tells which. Returns -1 on failure.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace kova_load
