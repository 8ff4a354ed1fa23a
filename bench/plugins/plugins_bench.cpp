// The worker's throughput with the built plug-ins loaded beside the same
// worker without them, in one run. Four daemons, each with the sysinfo
// agent's module loaded:
//   none       sysinfo disabled, no target, no monitor
//   empty      a threshold monitor without rules (the cost of the fan-out)
//   threshold  a threshold monitor with one rule per 1,000 attributes
//   all        sysinfo every second, an alertlog target and that monitor
//
// Each iteration queues 1,000,000 sets over 10,000 containers and the stop
// item while the worker is stopped, then times the worker loop alone taking
// them all (queue, cache and fan-out), so the producers' lock traffic and
// the machine's other load weigh less on the figure. Every set is a change,
// and every change reaches the monitor.
//
// Options besides Google Benchmark's own:
//   --rounds=N   iterations of each benchmark (default 5)
//   --repeats=N  times the four are run, one after the other (default 3)
//   --only=NAME  run only the daemon NAME (for instruction counts: with
//                valgrind --tool=callgrind --collect-atstart=no
//                --toggle-collect='*TimedWorkerLoop*', --rounds=1 --repeats=1)
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/main.h"

namespace {

constexpr int kContainers = 10000;
constexpr int kNamesPerContainer = 100;
constexpr int kItems = kContainers * kNamesPerContainer;
constexpr int kRules = kItems / 1000;

class NullSink : public kivComponent, public IKIVProgressSink {
 public:
  KIV_COMPONENT_FORWARDING
  void ReportProgress(const char*) override {}
};

enum class Setup { kNone, kEmptyMonitor, kThreshold, kAll };

struct SetupName {
  Setup setup;
  const char* name;
};
constexpr SetupName kSetups[] = {
    {Setup::kNone, "none"}, {Setup::kEmptyMonitor, "empty"}, {Setup::kThreshold, "threshold"}, {Setup::kAll, "all"}};

// Rules on the attributes the load writes: most name one container, one in
// ten a glob over a few. Values are numbers below every limit, so the rules
// are looked up and compared on every change they match but never fire.
std::string ThresholdRules() {
  std::ostringstream conf;
  for (int i = 0; i < kRules; ++i) {
    conf << "[monitors.limits.r" << i << "]\n";
    if (i % 10 == 0) {
      conf << "path = \"bench.c" << (i % 100) << "*\"\n";
    } else {
      conf << "path = \"bench.c" << (i * 10) << "\"\n";
    }
    conf << "attribute = \"attr" << (1000 + i % kNamesPerContainer) << "\"\ncomparison = \">\"\nlimit = 1e12\n";
  }
  return conf.str();
}

std::string PluginConfig(Setup setup, const std::string& dir) {
  std::ostringstream conf;
  if (setup == Setup::kAll) {
    conf << "[agents.sysinfo]\ninterval-seconds = 1\n";
    conf << "[targets.log]\ntype = \"alertlog\"\nfile = \"" << dir << "/alerts.jsonl\"\n";
  } else {
    conf << "[agents.sysinfo]\nenabled = false\n";
  }
  if (setup != Setup::kNone) conf << "[monitors.limits]\ntype = \"threshold\"\n";
  if (setup == Setup::kThreshold || setup == Setup::kAll) conf << ThresholdRules();
  return conf.str();
}

void LoadModules() {
  static const bool loaded = [] {
    IKIVModuleManager* manager = nullptr;
    kivGetModuleManager(&manager);
    manager->SetModulePath(KOVA_MODULE_DIR);
    manager->LoadModules();
    manager->Release();
    return true;
  }();
  (void)loaded;
}

struct Daemon {
  explicit Daemon(Setup setup) {
    LoadModules();
    char pattern[] = "/tmp/kova-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/etc");
    std::filesystem::create_directories(dir + "/run");
    std::ofstream(dir + "/etc/kovad.conf") << "[settings]\nip-enabled = false\n" << PluginConfig(setup, dir);
    kivSetConfigDirectory((dir + "/etc").c_str());
    kivSetRunDirectory((dir + "/run").c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    daemon = static_cast<kovad*>(create_func());
    sink = new NullSink;
    kivStringArray args;
    ok = daemon->Initialise(args, sink);
    for (int c = 0; c < kContainers; ++c) paths.push_back("bench.c" + std::to_string(c));
    for (int n = 0; n < kNamesPerContainer; ++n) names.push_back("attr" + std::to_string(1000 + n));
    for (uint64 value : {1, 2}) {
      IKIVVariant* v = nullptr;
      create_IKIVVariant(&v);
      v->SetUnsigned(value);
      values.push_back(v);
    }
    // The first round creates the attributes; the timed ones change them.
    if (ok) {
      Queue();
      daemon->RunDaemon();
    }
  }
  // Queues one round of sets, every one a change, and the stop item.
  void Queue() {
    IKIVVariant* value = values[round++ % 2];
    for (int c = 0; c < kContainers; ++c) {
      const char* path = paths[static_cast<size_t>(c)].c_str();
      for (const std::string& name : names) daemon->ContextSetAttribute(path, name.c_str(), value);
    }
    daemon->SignalStop();
  }
  ~Daemon() {
    for (IKIVVariant* v : values) v->Release();
    daemon->Shutdown(sink);
    daemon->Release();
    sink->Release();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  kovad* daemon = nullptr;
  NullSink* sink = nullptr;
  bool ok = false;
  std::vector<std::string> paths;
  std::vector<std::string> names;
  std::vector<IKIVVariant*> values;
  uint64 round = 0;
};

// Made when first run and kept, so a run of one setup builds only its daemon.
Daemon& DaemonFor(Setup setup) {
  static std::unique_ptr<Daemon> daemons[std::size(kSetups)];
  std::unique_ptr<Daemon>& d = daemons[static_cast<size_t>(setup)];
  if (!d) d = std::make_unique<Daemon>(setup);
  return *d;
}

// The timed part, on its own so that instruction counts can be limited to it.
__attribute__((noinline)) void TimedWorkerLoop(kovad* daemon) { daemon->RunDaemon(); }

void Run(benchmark::State& state, Setup setup) {
  Daemon& d = DaemonFor(setup);
  if (!d.ok) {
    state.SkipWithError("daemon did not start");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    d.Queue();
    state.ResumeTiming();
    TimedWorkerLoop(d.daemon);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

// Takes --NAME=N or --NAME=TEXT out of argv.
bool TakeOption(int& argc, char** argv, const char* name, std::string& out) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      out = argv[i] + prefix.size();
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, repeats = 3;
  std::string text, only;
  if (TakeOption(argc, argv, "rounds", text)) rounds = std::max(1, std::atoi(text.c_str()));
  if (TakeOption(argc, argv, "repeats", text)) repeats = std::max(1, std::atoi(text.c_str()));
  TakeOption(argc, argv, "only", only);
  bool known = only.empty();
  for (const SetupName& s : kSetups) known = known || only == s.name;
  if (!known) {
    std::fprintf(stderr, "plugins_bench: --only must be one of none, empty, threshold, all (got '%s')\n",
                 only.c_str());
    return 2;
  }
  // Alternating, so that every setup sees the same machine over the run.
  for (int r = 0; r < repeats; ++r) {
    for (const SetupName& s : kSetups) {
      if (!only.empty() && only != s.name) continue;
      const Setup setup = s.setup;
      benchmark::RegisterBenchmark((std::string("BM_Worker/") + s.name).c_str(),
                                   [setup](benchmark::State& state) { Run(state, setup); })
          ->Unit(benchmark::kMillisecond)
          ->Iterations(rounds);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
