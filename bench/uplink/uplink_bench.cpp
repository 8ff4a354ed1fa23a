// Forwarding throughput of the uplink connector: SetAttribute calls from one
// thread (as the worker's fan-out makes them) through the connector's
// bounded output, over loopback TCP, into a kova-uplink endpoint of the
// framework's IPC server in this process whose handler only counts packets.
//
// Each iteration forwards 1,000,000 sets over 10,000 containers and ends
// when the server has handled the last one, so the time covers encoding,
// the socket and the server's parse and dispatch of every packet. A call
// refused because the output passed its limit would end the run as an error.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <stdlib.h>

#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_config.h"
#include "system/kiv_daemon.h"
#include "system/kiv_ipc.h"
#include "system/kiv_module.h"
#include "system/kiv_variant.h"
#include "system/kova_uplink.h"
#include "system/template/bexSmartPointer.h"

namespace {

constexpr int kContainers = 10000;
constexpr int kNamesPerContainer = 100;
constexpr int kItems = kContainers * kNamesPerContainer;

// State shared by the packet handler, the connector's callbacks and the benchmark thread. The
// mutex guards both fields, and one condition variable serves both waits: for the connection and
// for the end of a round.
struct Count {
  std::mutex mutex;
  std::condition_variable changed;
  uint64 packets = 0;
  bool connected = false;
  void Add() {
    std::lock_guard<std::mutex> lock(mutex);
    // Waking the waiter for every packet would distort the figure, so it is woken every 4096
    // packets, 244 times a round. 1,000,000 is not a multiple of 4096, so the last packet needs
    // its own test.
    if (++packets % 4096 == 0 || packets == uint64(kItems)) changed.notify_all();
  }
};

class CountingHandler final : public kivComponent, public IKIVIpcHandler {
 public:
  explicit CountingHandler(Count& count) : count_(count) {
    // Both names map to the same IKIVIpcHandler pointer; the cast picks that base explicitly
    // because the class has two.
    x_SetInterface("IKIVInterface", static_cast<IKIVIpcHandler*>(this), nullptr);
    x_SetInterface("IKIVIpcHandler", static_cast<IKIVIpcHandler*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  int ipcGetEncryptionMode() override { return kivIpcEncryptionListener; }
  int ipcGetCompressionMode() override { return kivIpcCompressionNone; }
  void ipcGetSupportedApiLevels(uint32& low, uint32& high) override { low = high = 2; }
  bool ipcAuthenticate(const ipc_auth_info&) override { return true; }
  bool ipcActivate(IKIVIpcSession*, uint32) override { return true; }
  void ipcConnectionLost() override {}
  // Number and data are ignored, which keeps the handler's own cost to a lock and an increment.
  void ipcHandlePacket(uint32, IKIVDataSource*) override { count_.Add(); }
  bool ipcHandleTransaction(uint32, IKIVDataSource*, IKIVDataSink*) override { return false; }

 private:
  Count& count_;
};

// Lives on the benchmark function's stack, so the reference counting methods do nothing and must
// never delete it. It has to outlast the server it is attached to.
class Acceptor final : public IKIVIpcAcceptor {
 public:
  explicit Acceptor(Count& count) : count_(count) {}
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  // Answers every endpoint name with a new handler, all of them adding to the same Count.
  bool ipcOpenEndpoint(const char*, IKIVIpcHandler** handler) override {
    *handler = new CountingHandler(count_);
    return true;
  }

 private:
  Count& count_;
};

// Receives the connector's state changes and passes them to the waiting thread through Count. Like
// Acceptor it is a stack object with inert reference counting.
class Context final : public IKOVAUplinkContext {
 public:
  explicit Context(Count& count) : count_(count) {}
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  void uplinkConnected(uint32) override {
    std::lock_guard<std::mutex> lock(count_.mutex);
    count_.connected = true;
    count_.changed.notify_all();
  }
  // The notification also wakes a round in progress, whose wait tests connected.
  void uplinkConnectionLost(uint32) override {
    std::lock_guard<std::mutex> lock(count_.mutex);
    count_.connected = false;
    count_.changed.notify_all();
  }

 private:
  Count& count_;
};

// Google Benchmark may call this several times while it settles the iteration count; each call
// builds its own directory, server and connector, outside the timed loop.
void BM_UplinkForwarding(benchmark::State& state) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal.
  char pattern[] = "/tmp/kova-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  kivSetConfigDirectory(dir.c_str());
  kivSetRunDirectory(dir.c_str());
  // Declared before the acceptor and context, which hold references to it, so it is destroyed
  // after them.
  Count count;
  Acceptor acceptor(count);
  Context context(count);
  IKIVIpcServer* server = nullptr;
  if (!kivCreateIpcServer("bench", &server) || !server->AttachAcceptor("bench", &acceptor) ||
      !server->EnableIpListener(0)) {
    state.SkipWithError("cannot start the IPC server");
    return;
  }
  IKOVAUplinkConnection* conn = nullptr;
  if (!kivCreateComponent("kovacore:uplink-conn", "IKOVAUplinkConnection", reinterpret_cast<void**>(&conn)) ||
      !conn->Initialise(&context, 1, "127.0.0.1", server->GetIpPort(), "bench", "bench")) {
    state.SkipWithError("cannot start the connector");
    return;
  }
  {
    std::unique_lock<std::mutex> lock(count.mutex);
    count.changed.wait(lock, [&] { return count.connected; });
  }
  std::vector<std::string> paths(kContainers), names(kNamesPerContainer);
  // Built ahead to keep string work out of the timing. c = 1234 gives "bench.host34.disk1234"; the
  // disk number makes each path unique.
  for (int c = 0; c < kContainers; ++c) paths[c] = "bench.host" + std::to_string(c % 100) + ".disk" + std::to_string(c);
  for (int n = 0; n < kNamesPerContainer; ++n) names[n] = "metric" + std::to_string(n);
  bexSmartPointer<IKIVVariant> value;
  create_IKIVVariant(&value);
  int round = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(count.mutex);
      // Add tests for equality with kItems, so each round has to count from zero.
      count.packets = 0;
    }
    // Each round sends a value different from the one before, starting at 1.
    value->SetInteger(++round);
    for (int c = 0; c < kContainers; ++c) {
      for (int n = 0; n < kNamesPerContainer; ++n) {
        if (!conn->SetAttribute(paths[c].c_str(), names[n].c_str(), value.get())) {
          state.SkipWithError("a forwarding call was refused");
          break;
        }
      }
    }
    std::unique_lock<std::mutex> lock(count.mutex);
    // A lost connection ends the wait too, as the remaining packets would not arrive.
    count.changed.wait(lock, [&] { return count.packets >= uint64(kItems) || !count.connected; });
  }
  state.SetItemsProcessed(state.iterations() * kItems);
  // The connector goes before the server it talks to, and both before the stack objects they call.
  conn->Release();
  server->Release();
  // With an error code, a failed removal does not throw.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// Wall-clock time is used because much of the work happens outside the calling thread, whose CPU
// time would leave it out.
BENCHMARK(BM_UplinkForwarding)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK_MAIN();
