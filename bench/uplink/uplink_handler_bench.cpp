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

// A daemon of its own (its configuration in a new folder, `settings` added
// to [settings]) with one downlink "d" logged in on the uplink endpoint;
// taken down in reverse when it goes. `error` is null once it is up.
class LoggedInDownlink {
 public:
  explicit LoggedInDownlink(const std::string& settings) {
    char pattern[] = "/tmp/kova-bench-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    std::ofstream(dir_ + "/kovad.conf") << "[settings]\nip-enabled = false\n"
                                        << settings << "[downlinks.d]\npassword = \"p\"\n";
    kivSetConfigDirectory(dir_.c_str());
    kivSetRunDirectory(dir_.c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    daemon = static_cast<kovad*>(create_func());
    kivStringArray args;
    IKIVIpcHandler* raw = nullptr;
    if (!daemon->Initialise(args, &sink_) || !daemon->ipcOpenEndpoint("kova-uplink", &raw)) {
      error = "cannot start the daemon";
      return;
    }
    handler = static_cast<uplink_handler*>(raw);
    ipc_auth_info auth;
    auth.type = 1;
    auth.ident.Set("d", -1);
    auth.password.Set("p", -1);
    session_.AttachNew(new NullSession);
    if (!handler->ipcAuthenticate(auth) || !handler->ipcActivate(session_.get(), 2)) {
      error = "cannot log in";
      return;
    }
    logged_in_ = true;
  }
  ~LoggedInDownlink() {
    if (logged_in_) End();
    Drain();
    if (handler != nullptr) handler->Release();
    daemon->Shutdown(&sink_);
    daemon->Release();
    std::filesystem::remove_all(dir_);
  }
  LoggedInDownlink(const LoggedInDownlink&) = delete;
  LoggedInDownlink& operator=(const LoggedInDownlink&) = delete;

  // Empties the worker's queue, which does not run here.
  void Drain() {
    auto& fifo = daemon->TEST_fifo();
    while (fifo.GetCount() > 0) {
      kovad::__entry e;
      fifo.Remove(e);
    }
  }
  // The session ends (its nodes' deletions queued).
  void End() {
    logged_in_ = false;
    handler->ipcConnectionLost();
  }

  kovad* daemon = nullptr;
  uplink_handler* handler = nullptr;
  const char* error = nullptr;

 private:
  std::string dir_;
  NullSink sink_;
  bexSmartPointer<NullSession> session_;
  bool logged_in_ = false;
};

void Run(benchmark::State& state, bool forwarded, bool scattered) {
  LoggedInDownlink d("");
  if (d.error != nullptr) return state.SkipWithError(d.error);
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
  for (auto _ : state) {
    for (const std::vector<uint8>& bytes : packets) {
      kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
      d.handler->ipcHandlePacket(4, &data);
    }
    state.PauseTiming();
    d.Drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRound);
}

constexpr int kNewNodes = 1000000;
constexpr int kNewNodesReport = 100000;

void BM_HandlerNewNodes(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  LoggedInDownlink d("max-downlink-nodes = " + std::to_string(kNewNodes) + "\n");
  if (d.error != nullptr) return state.SkipWithError(d.error);
  bexSmartPointer<IKIVVariant> value;
  create_IKIVVariant(&value);
  value->SetInteger(42);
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
        d.handler->ipcHandlePacket(4, &data);
      }
      block += Clock::now() - start;
      d.Drain();
      if ((base + kRound) % kNewNodesReport == 0) {
        const double ms = std::chrono::duration<double, std::milli>(block).count();
        std::printf("new_nodes: nodes %7d..%7d  %8.1f ms per 100,000\n", base + kRound - kNewNodesReport + 1,
                    base + kRound, ms);
        if (first == 0) first = ms;
        last = ms;
        block = {};
      }
    }
    const size_t kept = d.handler->TEST_droplist().GetCount();
    const Clock::time_point start = Clock::now();
    d.End();
    const double end_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    d.Drain();
    std::printf("new_nodes: droplist %zu entries; session end %.1f ms\n", kept, end_ms);
    std::fflush(stdout);
    state.counters["first_100k_ms"] = first;
    state.counters["last_100k_ms"] = last;
    state.counters["end_ms"] = end_ms;
  }
  state.SetItemsProcessed(state.iterations() * kNewNodes);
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
