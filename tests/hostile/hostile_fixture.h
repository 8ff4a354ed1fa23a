// End-to-end attacks on a real kovad: the fixture starts the daemon with a
// kiv.conf of the test's choosing, measures its memory (VmRSS) and how long
// a normal client waits to be served, and stops it with SIGTERM, timing the
// stop. Each test prints one "FIGURE" line with those numbers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "tests/e2e/kovad_fixture.h"
#include "tests/ipc_server/test_support.h"

namespace hostile {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP port that was free a moment ago.
inline uint16 FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Writes as much of `bytes` as the socket takes before `deadline` or an
// error (the daemon closing the connection); the count written.
inline size_t SendUntilRefused(int fd, const ipctest::Bytes& bytes, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < bytes.size() && Clock::now() < deadline) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    struct pollfd p {fd, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
  return sent;
}

// True once the daemon has closed its end: a send fails or a read ends.
inline bool PeerClosed(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

class HostileTest : public KovadTest {
 protected:
  void WriteKivConf(const std::string& ipc) { WriteFile(etc_ + "/kiv.conf", "[ipc]\n" + ipc); }
  void EnableTcp() {
    port_ = FreePort();
    WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = true\nip-port = " + std::to_string(port_) + "\n");
  }

  void StartAndMark() {
    StartDaemon();
    // Something for a normal client to read back.
    kivIpcClient source;
    ASSERT_TRUE(OpenSource(source));
    ASSERT_TRUE(kovaSendSetAttribute(source, "probe", "ok", Value("yes").get()));
    ASSERT_TRUE(source.Flush());
    Viewer viewer;
    ASSERT_TRUE(viewer.Open(socket_));
    ASSERT_TRUE(viewer.WaitFor("set probe ok yes"));
    baseline_kib_ = RssKiB();
  }

  // The daemon's resident memory now, and the most seen so far.
  long RssKiB() {
    std::ifstream status("/proc/" + std::to_string(daemon_->pid()) + "/status");
    std::string line;
    long kib = -1;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) kib = std::stol(line.substr(6));
    }
    long peak = peak_kib_.load();
    while (kib > peak && !peak_kib_.compare_exchange_weak(peak, kib)) {
    }
    return kib;
  }

  // A normal client connects over the local socket, reads the whole cache
  // back and sees the marker; the time it took (the worst is kept).
  std::chrono::milliseconds ServeNormalClient() {
    daemon_->Drain();
    const auto start = Clock::now();
    Viewer viewer;
    EXPECT_TRUE(viewer.Open(socket_)) << viewer.client().GetError().Describe().c_str();
    EXPECT_TRUE(viewer.WaitFor("set probe ok yes", 30s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    worst_serve_ = std::max(worst_serve_, took);
    RssKiB();
    return took;
  }

  // SIGTERM; expects a clean exit within a few seconds and prints the figures.
  void StopAndReport(const char* row, long rss_bound_mib) {
    const auto start = Clock::now();
    daemon_->Signal(SIGTERM);
    const int status = daemon_->Wait(30s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(status, 0) << daemon_->output().substr(0, 4000);
    EXPECT_LT(took, 5s) << "stopping took too long";
    EXPECT_LT(peak_kib_.load(), rss_bound_mib * 1024) << "memory above the bound";
    std::printf("FIGURE %s: baseline RSS %ld MiB, peak RSS %ld MiB (bound %ld MiB), normal client served in %lld ms "
                "at worst, stopped in %lld ms\n",
                row, baseline_kib_ / 1024, peak_kib_.load() / 1024, rss_bound_mib, static_cast<long long>(worst_serve_.count()),
                static_cast<long long>(took.count()));
    for (size_t at = 0, end; at < daemon_->output().size(); at = end + 1) {
      end = daemon_->output().find('\n', at);
      if (end == std::string::npos) end = daemon_->output().size();
      EXPECT_LT(end - at, 4096u) << "a trace line of " << end - at << " bytes";
    }
  }

  uint16 port_ = 0;
  long baseline_kib_ = 0;
  std::atomic<long> peak_kib_{0};  // RssKiB runs on the test's threads too
  std::chrono::milliseconds worst_serve_{0};
};

}  // namespace hostile
