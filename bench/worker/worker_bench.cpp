// Throughput of the daemon's worker path: producers queue attribute sets
// through the entry points, the worker applies them to the cache, and the
// cache reports each change to the daemon's fan-out (no listener attached).
//
// Each iteration queues 1,000,000 sets over 10,000 containers from P
// producer threads and ends with the stop item; the worker loop runs until
// it takes it, so the time covers insert, remove, apply and fan-out of every
// item. Values alternate between iterations so that every set is a change.
//
// BM_Replay and BM_FanOut add viewers whose sessions frame the packets into
// memory: the worker's cost of a new viewer's replay and of each delivery.
// BM_SourceStream is the whole path of one busy source to one viewer: the
// source's packets decoded and batched on a producer thread, applied and
// delivered on the worker.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "daemon/main.h"
#include "daemon/source_handler.h"
#include "daemon/viewer_handler.h"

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

// A monitor plug-in that does nothing: the figure is the daemon's own cost of
// calling a monitor for every change (the call, its guard and its timing).
class NullMonitor : public kivComponent, public IKOVAMonitor {
 public:
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char*, IKIVConfigNode*) override { return true; }
  bool Activate() override { return true; }
  bool Shutdown() override { return true; }
  bool SetAttribute(const char*, const char*, IKIVVariant*) override { return true; }
  bool DeleteAttribute(const char*, const char*) override { return true; }
  bool CreateContainer(const char*) override { return true; }
  bool DeleteContainer(const char*) override { return true; }
};

// A target plug-in that counts the alerts it is given.
class CountingTarget : public kivComponent, public IKOVATarget {
 public:
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char*, IKIVConfigNode*) override { return true; }
  bool Shutdown() override { return true; }
  bool RaiseAlert(IKOVAAlert*) override {
    alerts.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  std::atomic<uint64> alerts{0};
};

// The daemon of BM_WorkerPathMonitors and BM_Alerts: M null monitors and one
// counting target, added before its worker loop first runs.
struct PluginDaemon {
  PluginDaemon() {
    for (int i = 0; i < 4; ++i) {
      bexSmartPointer<NullMonitor> monitor;
      monitor.AttachNew(new NullMonitor);
      d.daemon->TEST_AddMonitor(monitor.get());
    }
    target.AttachNew(new CountingTarget);
    d.daemon->TEST_AddTarget(target.get());
  }
  Daemon d;
  bexSmartPointer<CountingTarget> target;
};

PluginDaemon& ThePluginDaemon() {
  static PluginDaemon* d = new PluginDaemon;
  return *d;
}

// BM_WorkerPath with four monitors: every change is queued (no inline
// apply) and each monitor is called for it on the worker.
void BM_WorkerPathMonitors(benchmark::State& state) {
  Daemon& d = ThePluginDaemon().d;
  if (!d.ok) {
    state.SkipWithError("daemon did not start");
    return;
  }
  uint64 round = 0;
  for (auto _ : state) {
    IKIVVariant* value = d.values[round++ % 2];
    std::thread worker([&] { d.daemon->RunDaemon(); });
    for (const std::string& path : d.paths) {
      for (const std::string& name : d.names) d.daemon->ContextSetAttribute(path.c_str(), name.c_str(), value);
    }
    d.daemon->SignalStop();
    worker.join();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

BENCHMARK(BM_WorkerPathMonitors)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 100,000 alerts raised through the entry point, handled by the worker and
// queued for one target, whose thread delivers them; the time ends when the
// target has been handed every alert its queue took (the drops are
// counted: a full queue drops).
void BM_Alerts(benchmark::State& state) {
  PluginDaemon& p = ThePluginDaemon();
  Daemon& d = p.d;
  if (!d.ok) {
    state.SkipWithError("daemon did not start");
    return;
  }
  constexpr int kAlerts = 100000;
  bexSmartPointer<IKOVAAlert> alert;
  if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert))) {
    state.SkipWithError("no alert component");
    return;
  }
  alert->SetText("bench");
  for (auto _ : state) {
    const uint64 before = p.target->alerts.load();
    std::thread worker([&] { d.daemon->RunDaemon(); });
    for (int i = 0; i < kAlerts; ++i) d.daemon->ContextRaiseAlert(alert.get());
    d.daemon->SignalStop();
    worker.join();
    d.daemon->TEST_WaitForTargets();
    if (p.target->alerts.load() + d.daemon->TEST_TargetDrops(0) < before + kAlerts) state.SkipWithError("alerts lost");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAlerts);
  state.counters["dropped"] = static_cast<double>(d.daemon->TEST_TargetDrops(0));
}

BENCHMARK(BM_Alerts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A viewer connection without a socket: it frames every notification into
// a buffer that it empties each 64 KiB, as the worker's gathering does, so
// the figures are the daemon's own cost of a delivery.
class NullSession : public kivComponent, public IKIVIpcSession {
 public:
  KIV_COMPONENT_FORWARDING
  void GetPeerName(kivString& name) override { name.Set("bench"); }
  bool IsLocalPeer() override { return true; }
  bool SendPacket(uint32 packet, const void* data, uint32 size) override {
    return SendPacketWith(packet, [&](std::vector<uint8>& out) {
      const uint8* bytes = static_cast<const uint8*>(data);
      out.insert(out.end(), bytes, bytes + size);
      return true;
    });
  }
  bool SendPacketEncoded(uint32 packet, bool (*encode)(void*, std::vector<uint8>&), void* context) override {
    const size_t start = buffer_.size();
    buffer_.resize(start + 9);
    std::memcpy(buffer_.data() + start + 5, &packet, 4);
    if (!encode(context, buffer_)) {
      buffer_.resize(start);
      return false;
    }
    const uint32 size = static_cast<uint32>(buffer_.size() - start - 4);
    std::memcpy(buffer_.data() + start, &size, 4);
    ++packets;
    if (buffer_.size() >= 64 * 1024) buffer_.clear();
    return true;
  }
  void Disconnect() override {}
  void DisconnectWithLastError() override {}

  uint64 packets = 0;

 private:
  std::vector<uint8> buffer_;
};

// Fills the cache with the 1,000,000 attributes of BM_WorkerPath.
// Sets every attribute to `value` from this thread while the worker runs,
// and waits until the worker has applied them all.
void SetAllOnce(Daemon& d, IKIVVariant* value) {
  std::thread worker([&] { d.daemon->RunDaemon(); });
  for (const std::string& path : d.paths) {
    for (const std::string& name : d.names) d.daemon->ContextSetAttribute(path.c_str(), name.c_str(), value);
  }
  d.daemon->SignalStop();
  worker.join();
}

// The daemon with its cache holding the 1,000,000 attributes; null (and the
// benchmark skipped) when it did not start.
Daemon* FilledDaemon(benchmark::State& state) {
  Daemon& d = TheDaemon();
  if (!d.ok) {
    state.SkipWithError("daemon did not start");
    return nullptr;
  }
  if (d.daemon->TEST_cache()->GetAttributeCount() < static_cast<uint64>(kItems)) SetAllOnce(d, d.values[0]);
  return &d;
}

// A session that takes a shared frame (kivIpcSharedPacket) the way the
// server's gathering does: as a range of the sending thread's chunk, grown
// while frames follow each other, and a run of frames (kivIpcPacketRun) as
// one range; other packets are only counted.
class RangeSession : public kivComponent, public IKIVIpcSession {
 public:
  KIV_COMPONENT_FORWARDING
  void GetPeerName(kivString& name) override { name.Set("bench"); }
  bool IsLocalPeer() override { return true; }
  bool SendPacket(uint32, const void*, uint32) override {
    ++packets;
    return true;
  }
  bool SendSharedPacket(const kivIpcSharedPacket& packet) override {
    if (packet.GetChunk() != chunk_ || packet.GetFrameBegin() != end_) {
      chunk_ = packet.GetChunk();
      ++ranges;
    }
    end_ = packet.GetFrameEnd();
    ++packets;
    return true;
  }
  // A run of frames is one range; its frames are counted by their sizes.
  bool SendPacketRun(const kivIpcPacketRun& run) override {
    ++ranges;
    chunk_ = run.GetChunk();
    end_ = run.GetFrameEnd();
    const uint8* p = run.GetFrames();
    const uint8* const end = p + run.GetFrameBytes();
    while (p < end) {
      uint32 size;
      std::memcpy(&size, p, sizeof size);
      p += 4 + size;
      ++packets;
    }
    return true;
  }
  void Disconnect() override {}
  void DisconnectWithLastError() override {}

  uint64 packets = 0;
  uint64 ranges = 0;

 private:
  void* chunk_ = nullptr;
  uint32 end_ = 0;
};

// A new viewer's replay: 1,000,000 attributes (and 10,000 containers)
// framed for its session on the worker thread, as a deferring connection
// takes them.
void BM_Replay(benchmark::State& state) {
  Daemon* filled = FilledDaemon(state);
  if (filled == nullptr) return;
  Daemon& d = *filled;
  uint64 packets = 0;
  for (auto _ : state) {
    bexSmartPointer<RangeSession> session;
    session.AttachNew(new RangeSession);
    bexSmartPointer<viewer_handler> viewer;
    viewer.AttachNew(new viewer_handler(d.daemon));
    viewer->ipcActivate(session.get(), 2);  // queues the replay
    std::thread worker([&] { d.daemon->RunDaemon(); });
    d.daemon->SignalStop();
    worker.join();
    viewer->ipcConnectionLost();
    packets += session->packets;
  }
  state.SetItemsProcessed(static_cast<int64_t>(packets));
}

BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One writer's sets fanned out to V viewers of `Session`: 1,000,000 sets,
// each a change. Returns the sessions, whose viewers are gone by then.
template <typename Session>
std::vector<bexSmartPointer<Session>> FanOut(benchmark::State& state) {
  Daemon* filled = FilledDaemon(state);
  if (filled == nullptr) return {};
  Daemon& d = *filled;
  const int count = static_cast<int>(state.range(0));
  std::vector<bexSmartPointer<Session>> sessions(static_cast<size_t>(count));
  std::vector<bexSmartPointer<viewer_handler>> viewers(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    sessions[static_cast<size_t>(i)].AttachNew(new Session);
    viewers[static_cast<size_t>(i)].AttachNew(new viewer_handler(d.daemon));
    viewers[static_cast<size_t>(i)]->ipcActivate(sessions[static_cast<size_t>(i)].get(), 2);
  }
  // The viewers' replays are not measured.
  std::thread attach([&] { d.daemon->RunDaemon(); });
  d.daemon->SignalStop();
  attach.join();
  uint64 round = 1;
  uint64 before = 0;
  for (const auto& s : sessions) before += s->packets;
  for (auto _ : state) SetAllOnce(d, d.values[round++ % 2]);
  uint64 after = 0;
  for (const auto& s : sessions) after += s->packets;
  for (auto& v : viewers) v->ipcConnectionLost();
  state.SetItemsProcessed(static_cast<int64_t>(after - before));
  return sessions;
}

// Sessions that copy every frame they are sent.
void BM_FanOut(benchmark::State& state) { FanOut<NullSession>(state); }

BENCHMARK(BM_FanOut)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One source's stream of SetAttribute packets (decoded on this thread, in
// reads of about 64 KiB as the IPC server hands them over) into new
// containers, with one viewer: 1,000,000 new attributes per iteration.
void BM_SourceStream(benchmark::State& state) {
  Daemon& d = TheDaemon();
  if (!d.ok) {
    state.SkipWithError("daemon did not start");
    return;
  }
  bexSmartPointer<NullSession> session;
  session.AttachNew(new NullSession);
  bexSmartPointer<viewer_handler> viewer;
  viewer.AttachNew(new viewer_handler(d.daemon));
  viewer->ipcActivate(session.get(), 2);
  IKIVIpcHandler* handler = nullptr;
  if (!d.daemon->ipcOpenEndpoint("kova-source", &handler)) {
    state.SkipWithError("no source endpoint");
    return;
  }
  bexSmartPointer<IKIVIpcHandler> source;
  source.AttachNew(handler);
  bexSmartPointer<IKIVVariant> value;
  create_IKIVVariant(&value);
  value->SetUnsigned(12345678);
  uint64 round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<uint8>> packets;
    packets.reserve(kItems);
    for (int c = 0; c < kContainers; ++c) {
      const std::string path = "stream.r" + std::to_string(round) + ".c" + std::to_string(c);
      for (const std::string& name : d.names) {
        std::vector<uint8>& bytes = packets.emplace_back();
        kivBufferDataSink sink(bytes);
        sink.WriteString(path.c_str(), -1);
        sink.WriteString(name.c_str(), -1);
        value->WriteTo(&sink);
      }
    }
    ++round;
    state.ResumeTiming();
    std::thread worker([&] { d.daemon->RunDaemon(); });
    size_t in_read = 0;
    for (const std::vector<uint8>& bytes : packets) {
      kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
      source->ipcHandlePacket(4, &data);
      in_read += bytes.size() + 9;
      if (in_read >= 64 * 1024) {
        source->ipcInputDone();
        in_read = 0;
      }
    }
    source->ipcInputDone();
    d.daemon->SignalStop();
    worker.join();
  }
  source->ipcConnectionLost();
  viewer->ipcConnectionLost();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kItems);
}

BENCHMARK(BM_SourceStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- fan-out of shared frames ------------------------------------------------
// BM_FanOutShared: as BM_FanOut, with sessions that take a shared frame
// (kivIpcSharedPacket) the way the server's gathering does: as a range of
// the sending thread's chunk, grown while frames follow each other, so the
// figure is the worker's cost of a delivery when no viewer copies the bytes.
void BM_FanOutShared(benchmark::State& state) {
  uint64 packets = 0;
  uint64 ranges = 0;
  for (const auto& s : FanOut<RangeSession>(state)) {
    packets += s->packets;
    ranges += s->ranges;
  }
  state.counters["deliveries_per_range"] = ranges == 0 ? 0.0 : static_cast<double>(packets) / static_cast<double>(ranges);
}

BENCHMARK(BM_FanOutShared)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
