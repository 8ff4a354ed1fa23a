// Fleet: a tree of real kovad processes on this machine — one root, a row
// of middle daemons, and leaves spread over them — with generated
// configurations, free loopback ports, and one data source per leaf that
// publishes the leaf's attributes and remembers what it wrote (the model).
//
// The root shows each leaf's data under "@<leaf ident>" (a leaf's own paths
// are placed under its root path by its middle; the middle forwards paths
// that begin with "@" unchanged). `Check` compares a snapshot of the root
// with the model of every leaf that can reach the root at that moment.
//
// Used from one thread (the driver); nothing here is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "system/kiv_ipc_client.h"
#include "tests/fleet/daemon_process.h"

namespace kova_fleet {

struct FleetOptions {
  std::string bin_dir;   // where kovad is
  std::string work_dir;  // one folder per daemon is made here
  int middles = 3;
  int leaves = 16;
  int attributes = 20;  // per leaf, in the container "app"
  // Liveness settings of every daemon (kiv.conf): a hung peer is found
  // within the idle timeout.
  int heartbeat_seconds = 1;
  int idle_timeout_seconds = 3;
  // Trace patterns for the root (its trace file is root/trace.log); empty:
  // only warnings and failures, in root/kovad.log.
  std::string root_trace;
  // Extra lines for every daemon's [settings] in kovad.conf.
  std::string settings;
};

enum class Role { kRoot, kMiddle, kLeaf };

struct Node {
  Role role = Role::kLeaf;
  std::string ident;  // "root", "mid-3", "leaf-17"
  int parent = -1;    // index of the upstream node; -1 for the root
  uint16_t port = 0;  // TCP listener; 0 for leaves (local socket only)
  std::string dir;
  std::string socket;  // the local socket path
  DaemonProcess process;
  bool stopped = false;  // SIGSTOPped

  bool live() const { return process.running() && !stopped; }
};

// What a comparison of the root with the model found.
struct CheckResult {
  bool ok = false;         // a snapshot of the root could be taken
  std::string why;         // when not ok
  size_t expected = 0;     // attributes the root should hold
  size_t missing = 0;      // expected, absent at the root
  size_t wrong = 0;        // present with another value
  size_t stale = 0;        // at the root although no reachable leaf has it
  size_t status_wrong = 0; // downlink.<middle> "online" not what it should be
  // The first few nodes whose entries are missing, wrong, stale or whose
  // status is wrong, for the report of a slow convergence.
  std::vector<std::string> culprits;
  bool converged() const { return ok && missing == 0 && wrong == 0 && stale == 0 && status_wrong == 0; }
  std::string Describe() const;
};

class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();  // kills what still runs
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Writes every configuration, starts every daemon (root first) and waits
  // until each accepts local connections. False with `error()` set.
  bool Start();
  // SIGTERM to every daemon, leaves first; returns the number that did not
  // exit 0 within the timeout.
  int StopAll(std::chrono::milliseconds timeout);

  std::deque<Node>& nodes() { return nodes_; }
  Node& root() { return nodes_[0]; }
  std::vector<int> Indices(Role role) const;
  const std::string& error() const { return error_; }

  // Starts a node again after a kill, with the same configuration and
  // port, and waits until it accepts local connections.
  bool Restart(int index);
  void Kill(int index) { nodes_[index].process.Kill(); }
  void Stop(int index);
  void Continue(int index);

  // Keeps every leaf's source connected: a leaf whose source is gone (it
  // was restarted) gets a new one and its whole model again. Also answers
  // heartbeats. Cheap when nothing changed.
  void MaintainSources();
  // Changes `count` random attributes of random leaves with a connected
  // source (the model follows). Returns how many were sent.
  int ChangeSome(int count, std::mt19937_64& rng);
  // Flushes every source and waits until each leaf has taken its writes.
  void SyncSources();

  // True when every node on the way from the leaf to the root runs.
  bool Reachable(int leaf) const;
  CheckResult Check();
  // Checks until converged or the deadline; returns the time it took, or a
  // negative duration when it did not converge (`last` holds the last
  // result either way).
  std::chrono::milliseconds WaitConverged(std::chrono::milliseconds deadline, CheckResult* last,
                                          CheckResult* first = nullptr);

  // Compares one leaf's own cache with its model; the number of attributes
  // that differ (missing or wrong), or -1 when no snapshot could be taken.
  long CheckLeaf(int leaf);

 private:
  struct Source {
    std::unique_ptr<kivIpcClient> client;
    std::vector<uint64_t> model;
  };
  static void Blame(CheckResult& result, const std::string& what);
  bool WriteConfig(int index);
  bool WaitReady(int index, std::chrono::milliseconds timeout);
  bool Publish(int leaf);
  std::vector<std::string> Argv(int index) const;

  FleetOptions options_;
  std::deque<Node> nodes_;  // never moved: each holds a process
  std::map<int, Source> sources_;  // by leaf index
  std::string error_;
  uint64_t generation_ = 1;
};

// One snapshot of a daemon's cache, taken as a new viewer sees it: path ->
// attribute name -> value formatted as text. Empty optional-like result:
// `ok` false when the daemon could not be reached.
struct CacheSnapshot {
  bool ok = false;
  std::string why;  // when not ok
  std::map<std::string, std::map<std::string, std::string>> containers;
};
CacheSnapshot TakeSnapshot(const std::string& socket, std::chrono::milliseconds timeout);

// A loopback port free now, below the kernel's ephemeral range (so no
// outgoing connection takes it while its daemon is down), never the same
// twice in one process.
uint16_t PickFreePort();

}  // namespace kova_fleet
