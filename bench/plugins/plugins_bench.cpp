// The worker's throughput with the built plug-ins loaded beside the same
// worker without them, in one run: a daemon with the sysinfo agent, an
// alertlog target and a threshold monitor holding one rule per 1,000
// attributes of the load, and a daemon with no plug-in at all.
//
// Each iteration queues 1,000,000 sets over 10,000 containers and the stop
// item while the worker is stopped, then times the worker loop alone taking
// them all (queue, cache and fan-out), so the producers' lock traffic and
// the machine's other load weigh less on the figure. Every set is a change,
// and every change reaches the monitor.
#include <benchmark/benchmark.h>

#include <stdlib.h>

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

// Rules on the attributes the load writes: most name one container, one in
// ten a glob over a few. Values are numbers below every limit, so the rules
// are looked up and compared on every change they match but never fire.
std::string PluginConfig(const std::string& dir) {
  std::ostringstream conf;
  conf << "[agents.sysinfo]\ninterval-seconds = 1\n";
  conf << "[targets.log]\ntype = \"alertlog\"\nfile = \"" << dir << "/alerts.jsonl\"\n";
  conf << "[monitors.limits]\ntype = \"threshold\"\n";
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

struct Daemon {
  explicit Daemon(bool plugins) {
    char pattern[] = "/tmp/kova-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/etc");
    std::filesystem::create_directories(dir + "/run");
    std::ofstream(dir + "/etc/kovad.conf")
        << "[settings]\nip-enabled = false\n" << (plugins ? PluginConfig(dir) : std::string());
    kivSetConfigDirectory((dir + "/etc").c_str());
    kivSetRunDirectory((dir + "/run").c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    if (plugins) {
      IKIVModuleManager* manager = nullptr;
      kivGetModuleManager(&manager);
      manager->SetModulePath(KOVA_MODULE_DIR);
      manager->LoadModules();
      manager->Release();
    }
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
};

// The daemon without plug-ins is made first, before the modules are loaded,
// so that it has no agent either.
Daemon& Plain() {
  static Daemon* d = new Daemon(false);
  return *d;
}
Daemon& WithPlugins() {
  Plain();
  static Daemon* d = new Daemon(true);
  return *d;
}

void Run(benchmark::State& state, Daemon& d) {
  if (!d.ok) {
    state.SkipWithError("daemon did not start");
    return;
  }
  uint64 round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    IKIVVariant* value = d.values[round++ % 2];
    for (int c = 0; c < kContainers; ++c) {
      const char* path = d.paths[static_cast<size_t>(c)].c_str();
      for (const std::string& name : d.names) d.daemon->ContextSetAttribute(path, name.c_str(), value);
    }
    d.daemon->SignalStop();
    state.ResumeTiming();
    d.daemon->RunDaemon();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

void BM_WorkerWithoutPlugins(benchmark::State& state) { Run(state, Plain()); }
void BM_WorkerWithPlugins(benchmark::State& state) { Run(state, WithPlugins()); }

// Alternating, so that both see the same machine over the run.
BENCHMARK(BM_WorkerWithoutPlugins)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkerWithPlugins)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkerWithoutPlugins)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkerWithPlugins)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkerWithoutPlugins)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WorkerWithPlugins)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
