// Throughput of the daemon's worker path: producers queue attribute sets
// through the entry points, the worker applies them to the cache, and the
// cache reports each change to the daemon's fan-out (no listener attached).
//
// Each iteration queues 1,000,000 sets over 10,000 containers from P
// producer threads and ends with the stop item; the worker loop runs until
// it takes it, so the time covers insert, remove, apply and fan-out of every
// item. Values alternate between iterations so that every set is a change.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "daemon/main.h"

namespace {

constexpr int kContainers = 10000;
constexpr int kNamesPerContainer = 100;
constexpr int kItems = kContainers * kNamesPerContainer;

class NullSink : public kivComponent, public IKIVProgressSink {
 public:
  KIV_COMPONENT_FORWARDING
  void ReportProgress(const char*) override {}
};

struct Daemon {
  Daemon() {
    char pattern[] = "/tmp/kova-bench-XXXXXX";
    dir = ::mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/etc");
    std::filesystem::create_directories(dir + "/run");
    std::ofstream(dir + "/etc/kovad.conf") << "[settings]\nip-enabled = false\n";
    kivSetConfigDirectory((dir + "/etc").c_str());
    kivSetRunDirectory((dir + "/run").c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    daemon = static_cast<kovad*>(create_func());
    sink = new NullSink;
    kivStringArray args;
    ok = daemon->Initialise(args, sink);
    for (int c = 0; c < kContainers; ++c) paths.push_back("bench.c" + std::to_string(c));
    for (int n = 0; n < kNamesPerContainer; ++n) names.push_back("attr" + std::to_string(1000 + n));
    for (const char* text : {"v0000001", "v0000002"}) {
      IKIVVariant* v = nullptr;
      create_IKIVVariant(&v);
      v->SetString(text, -1);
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

Daemon& TheDaemon() {
  static Daemon* d = new Daemon;
  return *d;
}

void BM_WorkerPath(benchmark::State& state) {
  Daemon& d = TheDaemon();
  if (!d.ok) {
    state.SkipWithError("daemon did not start");
    return;
  }
  const int producers = static_cast<int>(state.range(0));
  uint64 round = 0;
  for (auto _ : state) {
    IKIVVariant* value = d.values[round++ % 2];
    std::thread worker([&] { d.daemon->RunDaemon(); });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        for (int c = p; c < kContainers; c += producers) {
          const char* path = d.paths[static_cast<size_t>(c)].c_str();
          for (const std::string& name : d.names) d.daemon->ContextSetAttribute(path, name.c_str(), value);
        }
      });
    }
    for (auto& t : threads) t.join();
    d.daemon->SignalStop();
    worker.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

BENCHMARK(BM_WorkerPath)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
