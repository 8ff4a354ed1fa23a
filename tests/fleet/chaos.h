// Chaos: a seeded driver of faults against a running Fleet, and the report
// of what the root did after each: machines dying (SIGKILL and restart of
// leaves and middle daemons), a daemon that hangs with its sockets open
// (SIGSTOP, SIGCONT), a root restart that makes every child reconnect at
// once, and viewer churn. Between faults every leaf's data changes at a
// steady rate; before each fault the writes stop, so that convergence has a
// fixed target.
//
// Used from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/fleet/fleet.h"

namespace kova_fleet {

enum class FaultKind { kLeafKill, kMiddleKill, kMiddleHang, kRootRestart, kViewerChurn };
const char* FaultName(FaultKind kind);

struct ChaosOptions {
  uint64_t seed = 1;
  // The faults to run, in order; empty: `fault_count` faults drawn with the
  // seed.
  std::vector<FaultKind> faults;
  int fault_count = 10;
  int changes_per_second = 1000;            // across the fleet, between faults
  std::chrono::milliseconds load_time{2000};  // of steady changes before each fault
  std::chrono::milliseconds down_time{1500};  // a killed daemon stays dead this long
  std::chrono::milliseconds converge_deadline{60000};
  int churn_viewers = 50;  // per daemon, for viewer churn
  bool progress = false;   // a line on standard error after each step
};

// One convergence: how long the root took to show what it should after a
// step of a fault ("leaf kill: dropped", "leaf kill: restored", ...).
struct Convergence {
  std::string step;
  std::chrono::milliseconds took{0};
  bool converged = false;
  CheckResult first;  // what the first check found
  CheckResult last;
};

struct ChaosReport {
  std::vector<Convergence> convergences;
  // Connection attempts per second at the root's port while it was down.
  std::vector<int> attempts_per_second;
  double root_changes_per_second = 0;
  uint64_t changes_sent = 0;
  long leaves_differing = 0;  // after the run: leaves whose cache is not their model
  // Per role: resident bytes and CPU seconds of each daemon at the end.
  std::map<std::string, std::vector<size_t>> rss;
  std::map<std::string, std::vector<double>> cpu;
  double elapsed_seconds = 0;

  bool AllConverged() const;
  // A human-readable table: convergence p50/p99/max per step, stale counts,
  // reconnection rate, memory and CPU per role, the root's change rate.
  std::string Format() const;
};

ChaosReport RunChaos(Fleet& fleet, const ChaosOptions& options);

}  // namespace kova_fleet
