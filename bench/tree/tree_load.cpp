// kova-tree-load: measures a tree of three private daemons on loopback,
// leaf -> middle -> root, with real clients:
//   throughput  one source on the leaf sets N values as fast as it can; a
//               viewer on the root counts them at @leaf.…, and, first, a
//               viewer on the leaf itself counts them (the single daemon)
//   reconnect   the leaf holds A attributes; the middle daemon is killed and
//               started again, and the time from the leaf's connection
//               coming up (its online status reaching the root) to the last
//               of the A attributes at the root is printed, beside a new
//               viewer's replay of the same cache on the leaf
// Beside each figure it prints the CPU time each daemon spent on it, per
// change: on a busy machine the rates swing with the load, the CPU cost
// much less, so it is the figure to compare two builds by.
// Every wait is bounded; the program stops by itself.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "bench/load/flow.h"
#include "bench/load/load_daemon.h"
#include "kovacore/packets.h"
#include "system/kiv.h"
#include "system/kova_endpoints.h"
#include "system/template/bexSmartPointer.h"

namespace {

using namespace kova_load;

struct Options {
  std::string kovad = KOVA_BIN_DIR "/kovad";
  std::string phases = "throughput,reconnect";
  uint64_t sets = 2000000;
  uint32_t keys = 1000;
  uint64_t attributes = 1000000;
  double timeout = 60;
};

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// True for a viewer SetAttribute whose path begins with `prefix`.
bool SetUnder(uint32 number, std::span<const uint8> data, std::string_view prefix) {
  if (number != static_cast<uint32>(kovaViewerPacket::SetAttribute) || data.size() < 4) return false;
  const uint32_t length = ReadU32(data.data());
  return length >= prefix.size() && data.size() - 4 >= prefix.size() &&
         std::memcmp(data.data() + 4, prefix.data(), prefix.size()) == 0;
}

// Reads from `viewer` until `count` sets under `prefix` have arrived; the
// time of the last one, or 0 on timeout or a closed connection. When
// `start_line` is given, `start_ns` gets the arrival of the first set whose
// path equals it.
uint64_t CountSets(kivIpcClient& viewer, std::string_view prefix, uint64_t count, double timeout_s,
                   std::string_view start_path = {}, uint64_t* start_ns = nullptr) {
  const uint64_t deadline = NowNs() + static_cast<uint64_t>(timeout_s * 1e9);
  uint64_t seen = 0;
  for (;;) {
    uint32 number = 0;
    std::span<const uint8> data;
    const auto status = viewer.Receive(1000, number, data);
    if (status == kivIpcReceiveStatus::kPacket) {
      if (start_ns != nullptr && *start_ns == 0 && SetUnder(number, data, start_path) &&
          ReadU32(data.data()) == start_path.size()) {
        *start_ns = NowNs();
      }
      if (SetUnder(number, data, prefix) && ++seen == count) return NowNs();
    } else if (status == kivIpcReceiveStatus::kClosed) {
      std::fprintf(stderr, "viewer closed after %llu of %llu\n", static_cast<unsigned long long>(seen),
                   static_cast<unsigned long long>(count));
      return 0;
    }
    if (NowNs() > deadline) {
      std::fprintf(stderr, "timeout after %llu of %llu under %.*s\n", static_cast<unsigned long long>(seen),
                   static_cast<unsigned long long>(count), static_cast<int>(prefix.size()), prefix.data());
      return 0;
    }
  }
}

bool OpenOn(LoadDaemon& daemon, kivIpcClient& client, const char* endpoint) {
  std::string error;
  Endpoint e;
  e.socket = daemon.socket_path();
  if (!Connect(client, e, endpoint, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return false;
  }
  return true;
}

// N sets on the leaf, counted by a viewer on `at` under `prefix`; sets/s.
double Flow(LoadDaemon& leaf, LoadDaemon& at, const std::string& path, const std::string& prefix,
            const Options& o) {
  kivIpcClient viewer;
  kivIpcClient source;
  if (!OpenOn(at, viewer, kKovaViewerEndpoint) || !OpenOn(leaf, source, kKovaSourceEndpoint)) return 0;
  std::atomic<uint64_t> end_ns{0};
  std::thread reader([&] { end_ns = CountSets(viewer, prefix, o.sets, o.timeout); });
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  std::vector<std::string> names;
  for (uint32_t k = 0; k < o.keys; ++k) names.push_back("k" + std::to_string(k));
  const uint64_t start = NowNs();
  for (uint64_t i = 0; i < o.sets; ++i) {
    v->SetUnsigned(i);
    if (!kovaSendSetAttribute(source, path, names[i % o.keys], v.get())) break;
  }
  source.Flush();
  reader.join();
  source.Close();
  return end_ns == 0 ? 0 : static_cast<double>(o.sets) / (static_cast<double>(end_ns - start) / 1e9);
}

// CPU seconds (user and system) that process `pid` has used so far; 0 when
// it cannot be read.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');  // the name in parentheses may hold spaces
  if (end == std::string::npos) return 0;
  std::istringstream fields(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU time of each daemon of the tree between two points.
struct TreeCpu {
  double leaf = 0, middle = 0, root = 0;
  static TreeCpu Now(const LoadDaemon& leaf, const LoadDaemon& middle, const LoadDaemon& root) {
    return {CpuSeconds(leaf.pid()), CpuSeconds(middle.pid()), CpuSeconds(root.pid())};
  }
  // "cpu per change: leaf A us, middle B us, root C us" for `changes`.
  std::string PerChange(const TreeCpu& before, uint64_t changes) const {
    char line[160];
    const double n = static_cast<double>(changes) / 1e6;
    std::snprintf(line, sizeof line, "cpu per change: leaf %.2f us, middle %.2f us, root %.2f us",
                  (leaf - before.leaf) / n, (middle - before.middle) / n, (root - before.root) / n);
    return line;
  }
};

std::string Conf(int port, const std::string& links) {
  return "[settings]\n" + (port > 0 ? "ip-port = " + std::to_string(port) + "\n" : "ip-enabled = false\n") + links;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app{"Throughput and full-cache delivery through a tree of three kovad (leaf -> middle -> root)"};
  app.add_option("--kovad", o.kovad, "The kovad to start");
  app.add_option("--phases", o.phases, "throughput,reconnect");
  app.add_option("--sets", o.sets, "Sets in the throughput phase");
  app.add_option("--keys", o.keys, "Distinct attribute names written in the throughput phase");
  app.add_option("--attributes", o.attributes, "Leaf cache size in the reconnect phase");
  app.add_option("--timeout", o.timeout, "Seconds any one wait may take");
  CLI11_PARSE(app, argc, argv);
  signal(SIGPIPE, SIG_IGN);
  kivSetDataDirectory(KOVA_DATA_DIR);

  const int root_port = FreeLoopbackPort();
  const int middle_port = FreeLoopbackPort();
  const std::string password = "bench-only-password";
  LoadDaemon root, middle, leaf;
  std::string error;
  const std::string root_conf = Conf(root_port, "[downlinks.middle]\npassword = \"" + password + "\"\n");
  const std::string middle_conf =
      Conf(middle_port, "[uplinks.root]\nhostname = \"127.0.0.1\"\nport = " + std::to_string(root_port) +
                            "\nident = \"middle\"\npassword = \"" + password + "\"\n[downlinks.leaf]\npassword = \"" +
                            password + "\"\n");
  const std::string leaf_conf = Conf(0, "[uplinks.middle]\nhostname = \"127.0.0.1\"\nport = " +
                                            std::to_string(middle_port) + "\nident = \"leaf\"\npassword = \"" +
                                            password + "\"\n");
  if (!root.StartWith(o.kovad, root_conf, "", o.timeout, error) ||
      !middle.StartWith(o.kovad, middle_conf, "", o.timeout, error) ||
      !leaf.StartWith(o.kovad, leaf_conf, "", o.timeout, error)) {
    std::fprintf(stderr, "kova-tree-load: %s\n", error.c_str());
    return 1;
  }
  {
    // The tree is up once the leaf's status has reached the root.
    kivIpcClient viewer;
    if (!OpenOn(root, viewer, kKovaViewerEndpoint) ||
        CountSets(viewer, "@leaf.uplink.middle", 1, o.timeout) == 0) {
      std::fprintf(stderr, "kova-tree-load: the tree did not connect (logs: %s %s %s)\n", root.log_path().c_str(),
                   middle.log_path().c_str(), leaf.log_path().c_str());
      return 1;
    }
  }
  std::printf("tree: leaf -> middle (port %d) -> root (port %d)\n", middle_port, root_port);

  if (o.phases.find("throughput") != std::string::npos) {
    const TreeCpu at_start = TreeCpu::Now(leaf, middle, root);
    const double single = Flow(leaf, leaf, "bench.one", "bench.one", o);
    const TreeCpu at_single = TreeCpu::Now(leaf, middle, root);
    const double tree = Flow(leaf, root, "bench.tree", "@leaf.bench.tree", o);
    const TreeCpu at_tree = TreeCpu::Now(leaf, middle, root);
    std::printf("throughput %llu sets, %u keys: single daemon %.0f changes/s; leaf -> middle -> root %.0f changes/s\n",
                static_cast<unsigned long long>(o.sets), o.keys, single, tree);
    std::printf("  single daemon (forwarded up the tree too) %s\n", at_single.PerChange(at_start, o.sets).c_str());
    std::printf("  leaf -> middle -> root %s\n", at_tree.PerChange(at_single, o.sets).c_str());
  }

  if (o.phases.find("reconnect") != std::string::npos) {
    // Filling the leaf: new attributes as fast as one source sends them,
    // complete at the leaf itself and at the root.
    kivIpcClient source;
    kivIpcClient watcher;
    kivIpcClient near;
    if (!OpenOn(leaf, source, kKovaSourceEndpoint) || !OpenOn(root, watcher, kKovaViewerEndpoint) ||
        !OpenOn(leaf, near, kKovaViewerEndpoint)) {
      return 1;
    }
    std::atomic<uint64_t> near_end{0};
    std::thread near_reader([&] { near_end = CountSets(near, "fill.", o.attributes, o.timeout); });
    std::atomic<uint64_t> far_end{0};
    std::thread far_reader([&] { far_end = CountSets(watcher, "@leaf.fill.", o.attributes, o.timeout); });
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    const uint64_t fill_start = NowNs();
    for (uint64_t i = 0; i < o.attributes; ++i) {
      v->SetUnsigned(i);
      kovaSendSetAttribute(source, "fill.c" + std::to_string(i / 1000), "a" + std::to_string(i % 1000), v.get());
    }
    source.Flush();
    near_reader.join();
    far_reader.join();
    if (near_end == 0 || far_end == 0) return 1;
    std::printf("fill %llu new attributes from one source on the leaf: complete at the leaf %.3f s, at the root %.3f s\n",
                static_cast<unsigned long long>(o.attributes), static_cast<double>(near_end - fill_start) / 1e9,
                static_cast<double>(far_end - fill_start) / 1e9);
    near.Close();
    watcher.Close();

    // The single daemon: a new viewer's replay of the leaf's cache.
    kivIpcClient local;
    const uint64_t local_start = NowNs();
    if (!OpenOn(leaf, local, kKovaViewerEndpoint)) return 1;
    const uint64_t local_end = CountSets(local, "fill.", o.attributes, o.timeout);
    local.Close();

    // Through the tree: the middle dies and comes back; the leaf reconnects.
    ::kill(middle.pid(), SIGKILL);
    middle.Stop();
    kivIpcClient after;
    if (!OpenOn(root, after, kKovaViewerEndpoint)) return 1;
    const uint64_t restart = NowNs();
    if (!middle.StartWith(o.kovad, middle_conf, "", o.timeout, error)) {
      std::fprintf(stderr, "kova-tree-load: %s\n", error.c_str());
      return 1;
    }
    const TreeCpu at_restart = TreeCpu::Now(leaf, middle, root);
    const TreeCpu new_middle{at_restart.leaf, 0, at_restart.root};  // the middle is a new process
    uint64_t up = 0;
    const uint64_t done = CountSets(after, "@leaf.fill.", o.attributes, o.timeout, "@leaf.uplink.middle", &up);
    const TreeCpu at_done = TreeCpu::Now(leaf, middle, root);
    if (done == 0 || local_end == 0) return 1;
    std::printf(
        "reconnect %llu attributes: single daemon replay to a new viewer %.3f s; at the root %.3f s after the "
        "leaf's connection came up (%.3f s after the middle was restarted)\n",
        static_cast<unsigned long long>(o.attributes), static_cast<double>(local_end - local_start) / 1e9,
        up == 0 ? -1.0 : static_cast<double>(done - up) / 1e9, static_cast<double>(done - restart) / 1e9);
    std::printf("  resync %s (the middle's from its start)\n", at_done.PerChange(new_middle, o.attributes).c_str());
  }
  return 0;
}
