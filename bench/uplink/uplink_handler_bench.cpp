// Per-packet cost of the uplink endpoint's handler on its IPC thread: one
// logged-in downlink's SetAttribute packets decoded, their paths placed
// (and, for "@" paths, admitted) and queued for the worker, as a
// downlink's stream arrives. The worker does not run; the queue is emptied
// between rounds of 10,000 packets, outside the timing.
//
//   plain      paths under the downlink's own root ("host12.disk3")
//   forwarded  paths from the downlink's own downlinks ("@host12.disk3"),
//              over 100 top-level nodes, in runs of 100 packets per node
//   scattered  forwarded, but every packet in another top-level node
//   new_nodes  1,000,000 packets, each into a top-level node of its own
//              (max-downlink-nodes raised to allow them): prints the time
//              of each 100,000 as the count grows, which stays flat when
//              the work per new node does not depend on how many came
//              before, and the time the session's end takes to queue their
//              deletions and free them
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/main.h"
#include "daemon/uplink_handler.h"
#include "kovacore/packets.h"

namespace {

constexpr int kRound = 10000;

class NullSink final : public IKIVProgressSink {
 public:
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  void ReportProgress(const char*) override {}
};

class NullSession final : public kivComponent, public IKIVIpcSession {
 public:
  NullSession() {
    x_SetInterface("IKIVInterface", static_cast<IKIVIpcSession*>(this), nullptr);
    x_SetInterface("IKIVIpcSession", static_cast<IKIVIpcSession*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  void GetPeerName(kivString& name) override { name.Set("bench"); }
  bool IsLocalPeer() override { return true; }
  bool SendPacket(uint32, const void*, uint32) override { return true; }
  void Disconnect() override {}
  void DisconnectWithLastError() override {}
};

void Run(benchmark::State& state, bool forwarded, bool scattered) {
  char pattern[] = "/tmp/kova-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::ofstream(dir + "/kovad.conf") << "[settings]\nip-enabled = false\n[downlinks.d]\npassword = \"p\"\n";
  kivSetConfigDirectory(dir.c_str());
  kivSetRunDirectory(dir.c_str());
  kivSetDataDirectory(KOVA_DATA_DIR);
  NullSink sink;
  auto* daemon = static_cast<kovad*>(create_func());
  kivStringArray args;
  IKIVIpcHandler* raw = nullptr;
  if (!daemon->Initialise(args, &sink) || !daemon->ipcOpenEndpoint("kova-uplink", &raw)) {
    state.SkipWithError("cannot start the daemon");
    return;
  }
  auto* handler = static_cast<uplink_handler*>(raw);
  ipc_auth_info auth;
  auth.type = 1;
  auth.ident.Set("d", -1);
  auth.password.Set("p", -1);
  bexSmartPointer<NullSession> session;
  session.AttachNew(new NullSession);
  if (!handler->ipcAuthenticate(auth) || !handler->ipcActivate(session.get(), 2)) {
    state.SkipWithError("cannot log in");
    return;
  }

  std::vector<std::vector<uint8>> packets(kRound);
  bexSmartPointer<IKIVVariant> value;
  create_IKIVVariant(&value);
  value->SetInteger(42);
  for (int i = 0; i < kRound; ++i) {
    const int host = scattered ? i % 100 : i / 100;
    const std::string path = std::string(forwarded ? "@" : "") + "host" + std::to_string(host) + ".disk" +
                             std::to_string(i % 100);
    kovaAppendSetAttributePacket(packets[i], path.c_str(), "free", value.get());
  }
  auto& fifo = daemon->TEST_fifo();
  for (auto _ : state) {
    for (const std::vector<uint8>& bytes : packets) {
      kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
      handler->ipcHandlePacket(4, &data);
    }
    state.PauseTiming();
    while (fifo.GetCount() > 0) {
      kovad::__entry e;
      fifo.Remove(e);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRound);

  handler->ipcConnectionLost();
  while (fifo.GetCount() > 0) {
    kovad::__entry e;
    fifo.Remove(e);
  }
  handler->Release();
  daemon->Shutdown(&sink);
  daemon->Release();
  std::filesystem::remove_all(dir);
}

constexpr int kNewNodes = 1000000;
constexpr int kNewNodesReport = 100000;

void BM_HandlerNewNodes(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  char pattern[] = "/tmp/kova-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  std::ofstream(dir + "/kovad.conf") << "[settings]\nip-enabled = false\nmax-downlink-nodes = " << kNewNodes
                                     << "\n[downlinks.d]\npassword = \"p\"\n";
  kivSetConfigDirectory(dir.c_str());
  kivSetRunDirectory(dir.c_str());
  kivSetDataDirectory(KOVA_DATA_DIR);
  NullSink sink;
  auto* daemon = static_cast<kovad*>(create_func());
  kivStringArray args;
  IKIVIpcHandler* raw = nullptr;
  if (!daemon->Initialise(args, &sink) || !daemon->ipcOpenEndpoint("kova-uplink", &raw)) {
    state.SkipWithError("cannot start the daemon");
    return;
  }
  auto* handler = static_cast<uplink_handler*>(raw);
  ipc_auth_info auth;
  auth.type = 1;
  auth.ident.Set("d", -1);
  auth.password.Set("p", -1);
  bexSmartPointer<NullSession> session;
  session.AttachNew(new NullSession);
  if (!handler->ipcAuthenticate(auth) || !handler->ipcActivate(session.get(), 2)) {
    state.SkipWithError("cannot log in");
    return;
  }
  bexSmartPointer<IKIVVariant> value;
  create_IKIVVariant(&value);
  value->SetInteger(42);
  auto& fifo = daemon->TEST_fifo();
  auto drain = [&fifo] {
    while (fifo.GetCount() > 0) {
      kovad::__entry e;
      fifo.Remove(e);
    }
  };
  std::vector<std::vector<uint8>> packets(kRound);
  for (auto _ : state) {
    Clock::duration block{};
    double first = 0;
    double last = 0;
    for (int base = 0; base < kNewNodes; base += kRound) {
      for (int i = 0; i < kRound; ++i) {
        packets[i].clear();
        const std::string path = "@node" + std::to_string(base + i) + ".disk";
        kovaAppendSetAttributePacket(packets[i], path.c_str(), "free", value.get());
      }
      const Clock::time_point start = Clock::now();
      for (const std::vector<uint8>& bytes : packets) {
        kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
        handler->ipcHandlePacket(4, &data);
      }
      block += Clock::now() - start;
      drain();
      if ((base + kRound) % kNewNodesReport == 0) {
        const double ms = std::chrono::duration<double, std::milli>(block).count();
        std::printf("new_nodes: nodes %7d..%7d  %8.1f ms per 100,000\n", base + kRound - kNewNodesReport + 1,
                    base + kRound, ms);
        if (first == 0) first = ms;
        last = ms;
        block = {};
      }
    }
    const size_t kept = handler->TEST_droplist().GetCount();
    const Clock::time_point start = Clock::now();
    handler->ipcConnectionLost();
    const double end_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    drain();
    std::printf("new_nodes: droplist %zu entries; session end %.1f ms\n", kept, end_ms);
    std::fflush(stdout);
    state.counters["first_100k_ms"] = first;
    state.counters["last_100k_ms"] = last;
    state.counters["end_ms"] = end_ms;
  }
  state.SetItemsProcessed(state.iterations() * kNewNodes);
  handler->Release();
  daemon->Shutdown(&sink);
  daemon->Release();
  std::filesystem::remove_all(dir);
}

void BM_HandlerPlain(benchmark::State& state) { Run(state, false, false); }
void BM_HandlerForwarded(benchmark::State& state) { Run(state, true, false); }
void BM_HandlerScattered(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_HandlerPlain)->MinTime(1.0);
BENCHMARK(BM_HandlerForwarded)->MinTime(1.0);
BENCHMARK(BM_HandlerScattered)->MinTime(1.0);
BENCHMARK(BM_HandlerNewNodes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
