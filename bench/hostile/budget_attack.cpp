// kova-budget-attack: two attacks on the budgets that all peers of kovad
// share, against a private daemon (this build's kovad, or --kovad PATH):
//
//   pending  two addresses (127.0.0.2, 127.0.0.3) keep re-opening silent
//            TCP connections; meanwhile viewers from 127.0.0.1 connect one
//            by one and the program counts those served (OK to ACTIVATE).
//   input    many local connections each activate as a source and send
//            most of one frame of the largest size, then hold it; the
//            program samples the daemon's resident memory and counts the
//            connections the daemon closed.
//
// It prints its figures as "FIGURE name value" lines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/load/load_daemon.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
Bytes Frame(unsigned char kind, const Bytes& payload) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(payload.size() + 1));
  out.push_back(kind);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes Hello(const std::string& endpoint) {
  Bytes p;
  PutU32(p, 0x3156494B);
  PutU32(p, static_cast<uint32_t>(endpoint.size()));
  p.insert(p.end(), endpoint.begin(), endpoint.end());
  PutU32(p, 2);
  PutU32(p, 2);
  return Frame(0x01, p);
}
Bytes Activate() {
  Bytes p;
  PutU32(p, 2);
  return Frame(0x03, p);
}

int ConnectTcp(const char* source, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (source != nullptr) {
    ::inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  }
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  return fd;
}

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), -1;
  return fd;
}

bool SendAll(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    const ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads frames until one of `kind` (true) or anything else but WELCOME and
// PING (false), or the deadline.
bool ReadUntil(int fd, unsigned char kind, Clock::time_point deadline) {
  Bytes in;
  for (;;) {
    while (in.size() >= 5) {
      const uint32_t size = in[0] | in[1] << 8 | in[2] << 16 | static_cast<uint32_t>(in[3]) << 24;
      if (in.size() < 4 + size) break;
      const unsigned char k = in[4];
      in.erase(in.begin(), in.begin() + 4 + size);
      if (k == kind) return true;
      if (k != 0x81 && k != 0x06) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    unsigned char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.insert(in.end(), buf, buf + n);
  }
}

bool Closed(int fd) {
  unsigned char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

uint64_t StatusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(std::strlen(key)));
  }
  return 0;
}

void RunPending(kova_load::LoadDaemon& daemon, uint16_t port, double rate, int viewers) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> opened{0};
  auto flood = [&](const char* source) {
    // Each connection stays open until the daemon closes it.
    std::deque<int> open;
    const auto period = std::chrono::duration<double>(1.0 / rate);
    auto next = Clock::now();
    while (!stop.load()) {
      const int fd = ConnectTcp(source, port);
      if (fd >= 0) {
        open.push_back(fd);
        ++opened;
      }
      for (auto it = open.begin(); it != open.end();) {
        if (Closed(*it)) {
          ::close(*it);
          it = open.erase(it);
        } else {
          ++it;
        }
      }
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
    for (int fd : open) ::close(fd);
  };
  std::thread a(flood, "127.0.0.2"), b(flood, "127.0.0.3");
  std::this_thread::sleep_for(std::chrono::seconds(7));  // the flood's warm-up: past the HELLO deadline
  int served = 0;
  for (int i = 0; i < viewers; ++i) {
    const int fd = ConnectTcp(nullptr, port);
    bool ok = false;
    if (fd >= 0) {
      ok = SendAll(fd, Hello("kova-viewer")) && SendAll(fd, Activate()) &&
           ReadUntil(fd, 0x82, Clock::now() + std::chrono::seconds(2));
      ::close(fd);
    }
    served += ok ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop.store(true);
  a.join();
  b.join();
  std::printf("FIGURE attack_connections_opened %llu\n", static_cast<unsigned long long>(opened.load()));
  std::printf("FIGURE viewers_served %d of %d\n", served, viewers);
  std::printf("FIGURE kovad_rss_kib %llu\n", static_cast<unsigned long long>(StatusKiB(daemon.pid(), "VmRSS:")));
}

void RunInput(kova_load::LoadDaemon& daemon, int connections, uint32_t frame_bytes, double hold_s) {
  const uint64_t before = StatusKiB(daemon.pid(), "VmRSS:");
  Bytes head;
  PutU32(head, frame_bytes);  // size: kind + number + data
  head.push_back(0x04);
  PutU32(head, 4);  // SetAttribute
  const Bytes body(frame_bytes - 1 - 4 - 1024, 'x');  // all but the last KiB
  std::vector<int> fds;
  std::vector<std::thread> senders;
  std::atomic<int> sent_all{0};
  for (int i = 0; i < connections; ++i) {
    const int fd = ConnectUnix(daemon.socket_path());
    if (fd < 0) continue;
    if (!SendAll(fd, Hello("kova-source")) || !SendAll(fd, Activate()) ||
        !ReadUntil(fd, 0x82, Clock::now() + std::chrono::seconds(5))) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
    senders.emplace_back([fd, &head, &body, &sent_all] {
      if (SendAll(fd, head) && SendAll(fd, body)) ++sent_all;
    });
  }
  uint64_t peak = before;
  const auto end = Clock::now() + std::chrono::duration<double>(hold_s);
  while (Clock::now() < end) {
    peak = std::max(peak, StatusKiB(daemon.pid(), "VmRSS:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int closed = 0;
  for (int fd : fds) closed += Closed(fd) ? 1 : 0;
  // A normal source is served meanwhile.
  const int probe = ConnectUnix(daemon.socket_path());
  const bool probe_ok = probe >= 0 && SendAll(probe, Hello("kova-source")) && SendAll(probe, Activate()) &&
                        ReadUntil(probe, 0x82, Clock::now() + std::chrono::seconds(5));
  if (probe >= 0) ::close(probe);
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : senders) t.join();
  for (int fd : fds) ::close(fd);
  std::printf("FIGURE connections %zu\n", fds.size());
  std::printf("FIGURE frames_sent_whole_but_the_last_kib %d\n", sent_all.load());
  std::printf("FIGURE connections_closed_by_kovad %d\n", closed);
  std::printf("FIGURE kovad_rss_before_kib %llu\n", static_cast<unsigned long long>(before));
  std::printf("FIGURE kovad_rss_peak_kib %llu\n", static_cast<unsigned long long>(peak));
  std::printf("FIGURE kovad_vmhwm_kib %llu\n", static_cast<unsigned long long>(StatusKiB(daemon.pid(), "VmHWM:")));
  std::printf("FIGURE normal_source_served %s\n", probe_ok ? "yes" : "no");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Floods a private kovad the way hostile peers do and prints what normal clients see"};
  std::string kovad = std::string(KOVA_BIN_DIR) + "/kovad";
  std::string attack = "pending";
  double rate = 15;
  int viewers = 60;
  int connections = 200;
  uint32_t frame_bytes = 16u * 1024 * 1024;
  double hold_s = 10;
  std::string kiv_conf;
  app.add_option("--kovad", kovad, "the kovad to attack")->capture_default_str();
  app.add_option("--attack", attack, "pending (silent TCP connections) or input (unfinished frames)")
      ->check(CLI::IsMember({"pending", "input"}))
      ->capture_default_str();
  app.add_option("--rate", rate, "pending: connections a second from each of the two addresses")->capture_default_str();
  app.add_option("--viewers", viewers, "pending: viewers that try to connect during the flood")->capture_default_str();
  app.add_option("--connections", connections, "input: local connections holding a frame")->capture_default_str();
  app.add_option("--frame-bytes", frame_bytes, "input: the size of each frame (the daemon's max-frame-bytes)")
      ->capture_default_str();
  app.add_option("--hold-seconds", hold_s, "input: how long the frames are held while memory is sampled")
      ->capture_default_str();
  app.add_option("--kiv-conf", kiv_conf, "input: the [ipc] lines of the daemon's kiv.conf");
  CLI11_PARSE(app, argc, argv);

  kova_load::LoadDaemon daemon;
  std::string error;
  const int port = kova_load::FreeLoopbackPort();
  const std::string conf = "[settings]\nip-enabled = true\nip-port = " + std::to_string(port) +
                           "\nwork-queue-limit = 0\n";
  if (!daemon.StartWith(kovad, conf, kiv_conf.empty() ? "" : "[ipc]\n" + kiv_conf + "\n", 20, error)) {
    std::fprintf(stderr, "kova-budget-attack: cannot start %s: %s\n", kovad.c_str(), error.c_str());
    return 1;
  }
  if (attack == "pending") {
    RunPending(daemon, static_cast<uint16_t>(port), rate, viewers);
  } else {
    RunInput(daemon, connections, frame_bytes, hold_s);
  }
  std::printf("FIGURE kovad_exit %d\n", daemon.Stop());
  return 0;
}
