// fleet-run: starts a tree of kovad processes on this machine, drives
// seeded faults against it and prints how the root coped. The full run
// (200 daemons) is a benchmark; the test suite runs a short one.
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "system/kiv.h"
#include "tests/fleet/chaos.h"
#include "tests/support/temp_dir.h"

// Turns the command line into fleet and chaos options, starts the tree in a temporary folder, lets
// RunChaos drive it, prints the report and stops the daemons. The exit status is 0 only when each
// part of the run succeeded, 2 for an impossible tree size, and 1 for a failed start or a run that
// did not come out clean.
int main(int argc, char** argv) {
  CLI::App app{"Runs a tree of kovad daemons on this machine under seeded faults and reports convergence, "
               "stale entries, reconnection rates, memory and CPU."};
  int daemons = 200;
  int middles = 10;
  kova_fleet::FleetOptions fleet_options;
  // The folder set at build time is only the default; --bin-dir replaces it.
  fleet_options.bin_dir = KOVA_BIN_DIR;
  kova_fleet::ChaosOptions chaos;
  int load_ms = 3000;
  int down_ms = 1500;
  bool keep = false;
  app.add_option("--daemons", daemons, "daemons in all: one root, the middles, the rest leaves")->capture_default_str();
  app.add_option("--middles", middles, "middle daemons")->capture_default_str();
  app.add_option("--attributes", fleet_options.attributes, "attributes per leaf")->capture_default_str();
  app.add_option("--faults", chaos.fault_count, "faults drawn with the seed")->capture_default_str();
  app.add_option("--seed", chaos.seed, "seed of the fault sequence and the changes")->capture_default_str();
  app.add_option("--rate", chaos.changes_per_second, "changes per second across the fleet between faults")
      ->capture_default_str();
  app.add_option("--load-ms", load_ms, "steady load before each fault, milliseconds")->capture_default_str();
  app.add_option("--down-ms", down_ms, "how long a killed daemon stays down, milliseconds")->capture_default_str();
  app.add_option("--idle-timeout", fleet_options.idle_timeout_seconds, "idle timeout of every daemon, seconds")
      ->capture_default_str();
  app.add_option("--heartbeat", fleet_options.heartbeat_seconds, "heartbeat of every daemon, seconds")
      ->capture_default_str();
  app.add_option("--bin-dir", fleet_options.bin_dir, "folder holding kovad")->capture_default_str();
  app.add_option("--settings", fleet_options.settings, "extra kovad.conf [settings] lines for every daemon");
  app.add_option("--trace-root", fleet_options.root_trace, "trace patterns for the root, into root/trace.log");
  app.add_flag("--progress", chaos.progress, "print each step as it completes, with the time (UTC)");
  app.add_flag("--keep", keep, "keep the daemons' folders (configurations and logs) after the run");
  // Returns from main by itself on a bad option or --help.
  CLI11_PARSE(app, argc, argv);
  // The root takes one daemon and at least one leaf must remain, so 10 middles need 12 daemons or
  // more. Leaves are dealt out over the middles, which therefore cannot be zero.
  if (daemons < middles + 2 || middles < 1) {
    std::cerr << "fleet-run: need at least one middle and one leaf (--daemons > --middles + 1)\n";
    return 2;
  }
  chaos.load_time = std::chrono::milliseconds(load_ms);
  chaos.down_time = std::chrono::milliseconds(down_ms);
  fleet_options.middles = middles;
  // The defaults give 200 - 1 - 10 = 189 leaves: 19 under each of the first nine middles and 18
  // under the last.
  fleet_options.leaves = daemons - 1 - middles;

  // Every daemon's local socket and the sources and viewers to it.
  rlimit files{};
  // Raising the soft limit up to the hard one needs no privilege. It happens before the fleet
  // starts because child processes inherit the limit.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  kivSetDataDirectory(KOVA_DATA_DIR);
  // Declared before the fleet and so destroyed after it: the fleet's destructor kills any
  // remaining daemon while the folder object still exists.
  TempDir dir;
  fleet_options.work_dir = dir.path();
  std::cerr << "fleet-run: " << daemons << " daemons (" << middles << " middles, " << fleet_options.leaves
            << " leaves) in " << dir.path() << "\n";
  kova_fleet::Fleet fleet(fleet_options);
  // Returning here runs the fleet's destructor, which kills the daemons that did start.
  if (!fleet.Start()) {
    std::cerr << "fleet-run: " << fleet.error() << "\n";
    return 1;
  }
  const kova_fleet::ChaosReport report = kova_fleet::RunChaos(fleet, chaos);
  std::cout << report.Format();
  // Up to 20 seconds for each daemon, one after another. The count also decides the exit status.
  const int unclean = fleet.StopAll(std::chrono::seconds(20));
  std::cout << "daemons that did not stop cleanly: " << unclean << "\n";
  // Done after StopAll, so the daemons have ended before their folders move.
  if (keep) {
    std::error_code ec;
    std::filesystem::rename(dir.path(), dir.path() + "-kept", ec);
    std::cerr << "fleet-run: kept " << dir.path() << "-kept\n";
  }
  // The conditional applies to the whole chain of conditions, so a single unclean stop is enough
  // for status 1.
  return report.AllConverged() && report.leaves_differing == 0 && unclean == 0 ? 0 : 1;
}
