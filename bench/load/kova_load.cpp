// kova-load: end-to-end load generator for kovad.
//
// Starts a private kovad (or uses a running one), then measures with real
// clients over the Unix socket or loopback TCP:
//   latency     a steady rate of sets; p50/p99 from send to viewer receipt
//   ingest      S sources and no viewer: how fast the daemon applies sets
//   throughput  S sources and V viewers, sets as fast as the pipe takes them
//   fanout      1 source and many viewers: deliveries per second
//   replay      the time a new viewer takes to receive N attributes
// Every phase is bounded in count and time and the program stops by itself.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>

#include <CLI/CLI.hpp>

#include "bench/load/flow.h"
#include "bench/load/load_daemon.h"
#include "bench/load/replay.h"

namespace {

using namespace kova_load;

// Turns the command line into a series of measured phases and prints a result for each. main fills
// these options, whose initial values are the defaults, and hands them to Run, which uses a
// running daemon or starts a private one. The chosen phases then run one after another in the
// order of the code, whatever their order in `phases`. The flow phases copy a common FlowOptions,
// adjust it and pass it to RunFlow; replay goes to RunReplay. A failed phase does not stop the
// later ones, but it makes the exit status 1.
struct Options {
  std::string kovad = KOVA_BIN_DIR "/kovad";
  std::string socket;   // use a running daemon at this socket
  std::string host;     // or at host:port
  uint16_t port = 6707;
  bool tcp = false;     // private daemon over loopback TCP
  std::string phases = "latency,ingest,throughput,fanout,replay";
  int sources = 1;
  int viewers = 1;
  uint64_t sets = 2000000;
  uint32_t keys = 1000;
  int fanout_viewers = 10;
  uint64_t fanout_sets = 1000000;
  double rate = 20000;
  double duration = 5;
  uint64_t replay = 1000000;
  double timeout = 30;
  uint32_t flush_bytes = 64 * 1024;
};

// Splits the list at the commas and compares whole items, so "latency,replay" selects two phases.
// Spaces are not trimmed: in "latency, replay" the second item begins with a space and does not
// match.
bool Wants(const Options& o, const std::string& phase) {
  std::stringstream list(o.phases);
  for (std::string item; std::getline(list, item, ',');) {
    if (item == phase || item == "all") return true;
  }
  return false;
}

// The process id keeps runs against the same daemon apart, and the letter separates the phases of
// one run. In process 4321, "l" gives "l4321" and paths such as "load.l4321.s0".
std::string Tag(const char* phase) { return std::string(phase) + std::to_string(::getpid()); }

// Prints a flow's rates and latencies, or the error with the counts reached so far, which show how
// far a failed flow got.
void PrintFlow(const char* phase, const FlowOptions& f, const FlowResult& r) {
  if (!r.ok) {
    std::printf("%-10s FAILED: %s (sent %llu, delivered %llu)\n", phase, r.error.c_str(),
                static_cast<unsigned long long>(r.sets), static_cast<unsigned long long>(r.deliveries));
    return;
  }
  // A flow whose end time equals its start has an elapsed time of 0; print a rate of 0 rather than
  // divide by it.
  const double sets_per_s = r.elapsed_s > 0 ? static_cast<double>(r.sets) / r.elapsed_s : 0;
  const double deliveries_per_s = r.elapsed_s > 0 ? static_cast<double>(r.deliveries) / r.elapsed_s : 0;
  std::printf(
      "%-10s %d source(s) x %d viewer(s): %llu sets in %.3f s (sending took %.3f s)\n"
      "           end-to-end %.0f sets/s, %.0f deliveries/s; latency p50 %.1f us, p99 %.1f us, max %.1f us\n",
      phase, f.sources, f.viewers, static_cast<unsigned long long>(r.sets), r.elapsed_s, r.send_s, sets_per_s,
      deliveries_per_s, r.latency.PercentileUs(0.50), r.latency.PercentileUs(0.99), r.latency.MaxUs());
}

// The load generator floods what it talks to, so it only talks to this
// machine: a Unix socket or a loopback address.
bool IsLoopback(const std::string& host) {
  // The names and IPv6 forms are compared as text, because the inet_pton call below parses IPv4
  // only.
  if (host == "localhost" || host == "::1" || host == "[::1]") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Returns the exit status: 2 for a refused host, 1 if the daemon cannot be started or something
// failed, otherwise 0.
int Run(const Options& o) {
  if (!o.host.empty() && !IsLoopback(o.host)) {
    std::fprintf(stderr, "kova-load: --host must be a loopback address (127.0.0.0/8, ::1, localhost)\n");
    return 2;
  }
  // Declared before any early return, so its destructor stops the process and removes its
  // directory on each way out. With a running daemon it stays unstarted and has nothing to do.
  LoadDaemon daemon;
  bool private_daemon = false;
  Endpoint endpoint;
  // --socket wins over --host, and either one wins over a private daemon.
  if (!o.socket.empty()) {
    endpoint.socket = o.socket;
  } else if (!o.host.empty()) {
    endpoint.host = o.host;
    endpoint.port = o.port;
  } else {
    // Port 0 makes Start write a configuration with IP disabled, leaving the Unix socket.
    const int port = o.tcp ? FreeLoopbackPort() : 0;
    std::string error;
    if (o.tcp && port <= 0) {
      std::fprintf(stderr, "kova-load: no free loopback port\n");
      return 1;
    }
    if (!daemon.Start(o.kovad, port, o.timeout, error)) {
      std::fprintf(stderr, "kova-load: %s\n", error.c_str());
      return 1;
    }
    private_daemon = true;
    if (o.tcp) {
      endpoint.host = "127.0.0.1";
      endpoint.port = static_cast<uint16_t>(port);
    } else {
      endpoint.socket = daemon.socket_path();
    }
    std::printf("kovad: %s (log %s)\n", o.kovad.c_str(), daemon.log_path().c_str());
  }
  std::printf("transport: %s\n", endpoint.host.empty() ? ("unix " + endpoint.socket).c_str()
                                                       : (endpoint.host + ":" + std::to_string(endpoint.port)).c_str());
  // Output to a pipe or a file is buffered; flushing here and after the flow phases shows progress
  // while the next one runs.
  std::fflush(stdout);

  bool all_ok = true;
  // Settings common to the flow phases. Each works on a copy, so a change made for one does not
  // reach the next.
  FlowOptions base;
  base.keys = o.keys;
  base.progress_timeout_s = o.timeout;
  base.flush_bytes = o.flush_bytes;

  // Latency first, on a quiet daemon: the flood phases leave work behind
  // (closing connections, freeing buffers) that would show in its tail.
  if (Wants(o, "latency")) {
    FlowOptions f = base;
    f.tag = Tag("l");
    f.sources = 1;
    f.viewers = 1;
    f.rate = o.rate;
    // The duration is turned into a number of sets: 20000 sets/s for 5 s gives 100000.
    f.sets_per_source = static_cast<uint64_t>(o.rate * o.duration);
    const FlowResult r = RunFlow(endpoint, f);
    std::printf("latency    steady %.0f sets/s for %.1f s\n", o.rate, o.duration);
    PrintFlow("latency", f, r);
    // Collect failures rather than return, so that the remaining phases still run and the daemon
    // is stopped below.
    all_ok &= r.ok;
    std::fflush(stdout);
  }
  if (Wants(o, "ingest")) {
    FlowOptions f = base;
    f.tag = Tag("i");
    f.sources = o.sources;
    // Zero viewers makes RunFlow time the sets with markers instead of with receipts.
    f.viewers = 0;
    // The division drops the remainder: 2000000 sets over 3 sources are 666666 each, 1999998 in
    // all. The printed rate uses the number actually sent.
    f.sets_per_source = o.sets / static_cast<uint64_t>(o.sources);
    const FlowResult r = RunFlow(endpoint, f);
    // Success has its own line here, since without viewers there are no deliveries or latencies
    // for PrintFlow to show.
    if (r.ok) {
      std::printf("ingest     %d source(s), no viewer: %llu sets applied in %.3f s (sending took %.3f s): %.0f sets/s\n",
                  f.sources, static_cast<unsigned long long>(r.sets), r.elapsed_s, r.send_s,
                  r.elapsed_s > 0 ? static_cast<double>(r.sets) / r.elapsed_s : 0);
    } else {
      PrintFlow("ingest", f, r);
    }
    all_ok &= r.ok;
    std::fflush(stdout);
  }
  if (Wants(o, "throughput")) {
    FlowOptions f = base;
    f.tag = Tag("t");
    f.sources = o.sources;
    f.viewers = o.viewers;
    f.sets_per_source = o.sets / static_cast<uint64_t>(o.sources);
    const FlowResult r = RunFlow(endpoint, f);
    PrintFlow("throughput", f, r);
    all_ok &= r.ok;
    std::fflush(stdout);
  }
  if (Wants(o, "fanout")) {
    FlowOptions f = base;
    f.tag = Tag("f");
    f.sources = 1;
    // Every viewer receives every set, so 10 viewers and 1000000 sets make 10000000 deliveries.
    f.viewers = o.fanout_viewers;
    f.sets_per_source = o.fanout_sets;
    const FlowResult r = RunFlow(endpoint, f);
    PrintFlow("fanout", f, r);
    all_ok &= r.ok;
    std::fflush(stdout);
  }
  if (Wants(o, "replay")) {
    const ReplayResult r = RunReplay(endpoint, o.replay, Tag("r"), o.timeout);
    if (r.ok) {
      std::printf("replay     %llu attributes: filled (end to end) in %.3f s; a new viewer received %llu "
                  "notifications in %.3f s\n",
                  static_cast<unsigned long long>(o.replay), r.fill_s, static_cast<unsigned long long>(r.notifications),
                  r.replay_s);
    } else {
      std::printf("replay     FAILED: %s\n", r.error.c_str());
    }
    all_ok &= r.ok;
  }
  // Printed for the reader to compare; the results above are not checked against these figures and
  // do not change the exit status.
  std::printf("goals (release build): throughput >= 2,000,000 sets/s (1x1, unix); fanout >= 10,000,000 "
              "deliveries/s (1x10); latency p99 < 500 us at 20,000 sets/s; replay of 1,000,000 < 0.3 s\n");
  // A daemon that was already running is left running; only the one started here is stopped.
  if (private_daemon) {
    const int code = daemon.Stop();
    // Stop gives -1 when the daemon ended by a signal or had to be killed, so this catches that as
    // well as a nonzero exit status.
    if (code != 0) {
      std::printf("kovad exited with status %d\n", code);
      all_ok = false;
    }
  }
  return all_ok ? 0 : 1;
}

}  // namespace

// CLI11_PARSE returns from main by itself for --help and for invalid arguments, so Run sees only
// values that passed the checks below.
int main(int argc, char** argv) {
  Options o;
  CLI::App app{"kova-load: end-to-end load generator for kovad (sets/s, deliveries/s, latency, replay time)",
               "kova-load"};
  app.add_option("--kovad", o.kovad, "kovad to start privately")->capture_default_str();
  app.add_option("--socket", o.socket, "Use the running daemon at this Unix socket instead");
  app.add_option("--host", o.host, "Use the running daemon at this loopback address instead");
  app.add_option("--port", o.port, "Port with --host")->capture_default_str();
  app.add_flag("--tcp", o.tcp, "Private daemon over loopback TCP instead of the Unix socket");
  app.add_option("--phases", o.phases, "Comma-separated: ingest, throughput, fanout, latency, replay, all")
      ->capture_default_str();
  // The lower limit of 1 matters: Run divides the number of sets by the number of sources.
  app.add_option("--sources", o.sources, "Sources of the ingest and throughput phases")->capture_default_str()->check(CLI::Range(1, 256));
  app.add_option("--viewers", o.viewers, "Viewers of the throughput phase")->capture_default_str()->check(CLI::Range(1, 256));
  app.add_option("--sets", o.sets, "Sets of the ingest and throughput phases (all sources)")->capture_default_str();
  // At least one key is needed, because RunSource takes a name from its list for every set.
  app.add_option("--keys", o.keys, "Distinct attributes per source")->capture_default_str()->check(CLI::Range(1u, 10000000u));
  app.add_option("--fanout-viewers", o.fanout_viewers, "Viewers of the fanout phase")->capture_default_str()->check(CLI::Range(1, 256));
  app.add_option("--fanout-sets", o.fanout_sets, "Sets of the fanout phase")->capture_default_str();
  // Must be above zero, since FlowOptions takes a rate of 0 as unpaced and the phase would become
  // a flood.
  app.add_option("--rate", o.rate, "Sets per second of the latency phase")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--duration", o.duration, "Seconds of the latency phase")->capture_default_str()->check(CLI::Range(0.1, 600.0));
  app.add_option("--replay", o.replay, "Attributes of the replay phase")->capture_default_str();
  app.add_option("--timeout", o.timeout, "Give up when a phase makes no progress for this many seconds")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 3600.0));
  app.add_option("--flush-bytes", o.flush_bytes, "Client write buffer flush threshold")->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  return Run(o);
}
