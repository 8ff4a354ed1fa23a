// kovad with its standard error on a pipe that nobody reads, while clients
// make it trace errors as fast as they can (unknown packets, connections that
// send garbage) and a burst of root container deletes has the worker trace.
// The daemon keeps serving a normal source and viewer and stops on SIGTERM.
// The test prints its figures (RSS, time to serve, time to stop).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <thread>

#include "tests/e2e/kovad_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// A kovad whose standard error is a pipe the test holds and never reads.
class UnreadDaemon {
 public:
  UnreadDaemon(const std::string& etc, const std::string& run) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    const char* path_override = std::getenv("KOVA_TEST_KOVAD");
    std::vector<std::string> argv{path_override != nullptr ? path_override : std::string(KOVA_BIN_DIR) + "/kovad",
                                  "--config-dir", etc, "--run-dir", run};
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~UnreadDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(read_fd_);
  }
  pid_t pid() const { return pid_; }

  // True once the pipe takes no more: it holds as much as it can, or a
  // thread of the daemon waits to write into it. (Small writes can fill
  // the pipe's pages well below its byte capacity.)
  bool PipeFull() const {
    int queued = 0;
    const int capacity = ::fcntl(read_fd_, F_GETPIPE_SZ);
    if (::ioctl(read_fd_, FIONREAD, &queued) == 0 && capacity > 0 && queued >= capacity - 4096) return true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
      std::ifstream wchan(task.path() / "wchan");
      std::string where;
      std::getline(wchan, where);
      if (where.find("pipe_write") != std::string::npos) return true;
    }
    return false;
  }
  // What the pipe holds now (reading it), for failure messages.
  std::string Drain() {
    std::string text;
    char buf[4096];
    struct pollfd p {read_fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }
  long RssKiB() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }
  // Exit status, or -1 when the daemon is still running at the deadline.
  int Wait(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      struct pollfd none {};
      ::poll(&none, 0, 5);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class UnreadStderrTest : public KovadTest {};

TEST_F(UnreadStderrTest, TracingErrorsIntoAFullPipeNeitherStallsNorKeepsTheDaemonFromStopping) {
  UnreadDaemon daemon(etc_, run_);
  {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      kivIpcClient probe;
      if (probe.ConnectUnix(socket_.c_str()) && probe.Hello(kKovaViewerEndpoint, 2, 2)) break;
      ASSERT_LT(Clock::now(), deadline) << "kovad did not start";
      ASSERT_EQ(daemon.Wait(Clock::now() + std::chrono::milliseconds(20)), -1) << "kovad exited";
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<long> attacks{0};
  std::vector<std::thread> attackers;
  // Unknown packets, traced as errors on the IPC threads. Each connection
  // may provoke only a few such lines a second, so the attacker opens a new
  // connection for every few packets.
  attackers.emplace_back([&] {
    while (!stop) {
      kivIpcClient c;
      if (!OpenSource(c)) continue;
      for (int i = 0; i < 12 && !stop && c.SendPacket(99, nullptr, 0); ++i) ++attacks;
      c.Flush();
    }
  });
  // Connections that send garbage instead of a frame, one after another:
  // each waits for the daemon to close it.
  attackers.emplace_back([&] {
    while (!stop) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const char junk[] = "GET / HTTP/1.0\r\n\r\n";
        if (::send(fd, junk, sizeof junk, MSG_NOSIGNAL) > 0) ++attacks;
        char buf[256];
        struct pollfd p {fd, POLLIN, 0};
        while (!stop && ::poll(&p, 1, 100) >= 0) {
          if ((p.revents & (POLLIN | POLLHUP)) != 0 && ::read(fd, buf, sizeof buf) <= 0) break;
        }
      }
      ::close(fd);
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() { Finish(); }
    void Finish() {
      stop = true;
      for (auto& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{stop, attackers};

  const auto full_deadline = Clock::now() + std::chrono::seconds(30);
  while (!daemon.PipeFull() && Clock::now() < full_deadline) {
    struct pollfd none {};
    ::poll(&none, 0, 5);
  }
  ASSERT_TRUE(daemon.PipeFull()) << "the attack never filled standard error (" << attacks << " attacks):\n" << daemon.Drain();

  // Deletes of the root container are refused with a warning written on
  // the worker: the worker goes on to the normal client's writes.
  {
    kivIpcClient rooter;
    ASSERT_TRUE(OpenSource(rooter));
    for (int i = 0; i < 20000; ++i) ASSERT_TRUE(kovaSendDeleteContainer(rooter, ""));
    ASSERT_TRUE(rooter.Flush());
  }

  // A normal source and viewer are served while the attack goes on.
  const auto serve_start = Clock::now();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_)) << viewer.client().GetError().Describe().c_str();
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(kovaSendSetAttribute(source, "calm", "n", Value(std::to_string(i).c_str()).get()));
  ASSERT_TRUE(source.Flush());
  const bool served = viewer.WaitFor("set calm n 99", std::chrono::seconds(30));
  const auto serve_time = Clock::now() - serve_start;
  EXPECT_TRUE(served) << "the normal client was not served";
  const long rss = daemon.RssKiB();
  source.Close();
  viewer.client().Close();

  // SIGTERM while the attackers are still at it.
  const auto stop_start = Clock::now();
  ::kill(daemon.pid(), SIGTERM);
  const int status = daemon.Wait(Clock::now() + std::chrono::seconds(30));
  const auto stop_time = Clock::now() - stop_start;
  joiner.Finish();
  EXPECT_EQ(status, 0) << "kovad did not stop cleanly";
  // Queues are bounded: a flood of trace lines costs a few MiB at most.
  EXPECT_LT(rss, 1024L * 1024) << "RSS in KiB";
  std::cout << "figures: attacks " << attacks << ", RSS " << rss / 1024 << " MiB, served in " << Seconds(serve_time)
            << " s, stopped in " << Seconds(stop_time) << " s\n";
}

}  // namespace
