// Cache figures: heap bytes per attribute at a million attributes, the time
// of a full replay, and SetAttribute throughput (updates, no-op sets and
// inserts into an existing cache).
//
// Heap bytes are what the allocator hands out, size classes included: with
// jemalloc (kovad's allocator, linked in release builds) its own count of
// allocated bytes and of resident pages, which include its metadata and
// partly used slabs; with glibc's malloc the bytes in use.
//
// Run from a release build: build/<dir>/bench/cache_bench
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kovacore/components.h"
#include "system/kiv_variant.h"
#include "system/kova_cache.h"

namespace {

constexpr uint32 kContainers = 10000;
constexpr uint32 kPerContainer = 100;  // 1,000,000 attributes in all

IKOVACache* NewCache() {
  IKIVInterface* unknown = kovacore::CreateCache();
  IKOVACache* cache = nullptr;
  unknown->QueryInterface("IKOVACache", reinterpret_cast<void**>(&cache));
  unknown->Release();
  return cache;
}

IKIVVariant* NewVariant() {
  IKIVVariant* v = nullptr;
  create_IKIVVariant(&v);
  return v;
}

// Two levels, as a daemon's tree looks: "host.g042.c17".
std::vector<std::string> ContainerPaths() {
  std::vector<std::string> paths;
  char path[64];
  for (uint32 c = 0; c < kContainers; ++c) {
    std::snprintf(path, sizeof path, "host.g%03u.c%02u", c / 100, c % 100);
    paths.emplace_back(path);
  }
  return paths;
}

// 8-byte names and 8-byte string values.
std::string Name(uint32 i) {
  char name[16];
  std::snprintf(name, sizeof name, "attr%04u", i % 10000);
  return name;
}

void Fill(IKOVACache* cache, const std::vector<std::string>& paths, IKIVVariant* value) {
  std::vector<std::string> names;
  for (uint32 a = 0; a < kPerContainer; ++a) names.push_back(Name(a));
  char text[16];
  for (uint32 c = 0; c < kContainers; ++c) {
    for (uint32 a = 0; a < kPerContainer; ++a) {
      std::snprintf(text, sizeof text, "v%07u", (c * kPerContainer + a) % 10000000);
      value->SetString(text, 8);
      cache->SetAttribute(paths[c].c_str(), names[a].c_str(), value);
    }
  }
}

class CountingContext final : public IKOVACacheContext {
 public:
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  void cacheCreateContainer(const char* path) override { containers += path[0] != 0 ? 1 : 0; }
  void cacheDeleteContainer(const char*) override {}
  void cacheSetAttribute(const char*, const char* name, IKIVVariant* value) override {
    attributes += name[0] != 0 ? 1 : 0;
    benchmark::DoNotOptimize(value);
  }
  void cacheDeleteAttribute(const char*, const char*) override {}
  uint64 containers = 0;
  uint64 attributes = 0;
};

// The shared million-attribute cache of the replay and update benchmarks.
struct Shared {
  std::vector<std::string> paths = ContainerPaths();
  IKOVACache* cache = nullptr;
  IKIVVariant* value = NewVariant();
  Shared() {
    cache = NewCache();
    Fill(cache, paths, value);
  }
};

Shared& shared() {
  static Shared* s = new Shared;  // lives for the whole run
  return *s;
}

}  // namespace

// jemalloc's control interface, when jemalloc is the allocator.
extern "C" int mallctl(const char* name, void* old, size_t* old_size, void* value, size_t size)
    __attribute__((weak));

namespace {

struct Heap {
  size_t allocated = 0;
  size_t resident = 0;  // 0 when the allocator does not tell
};

Heap HeapNow() {
  Heap h;
  if (mallctl == nullptr) {
    malloc_trim(0);
    h.allocated = mallinfo2().uordblks;
    return h;
  }
  uint64_t epoch = 1;
  size_t size = sizeof epoch;
  mallctl("epoch", &epoch, &size, &epoch, size);  // refreshes the statistics
  size = sizeof h.allocated;
  mallctl("stats.allocated", &h.allocated, &size, nullptr, 0);
  mallctl("stats.resident", &h.resident, &size, nullptr, 0);
  return h;
}

const char* AllocatorName() { return mallctl != nullptr ? "jemalloc" : "glibc malloc"; }

void MeasureMemory() {
  const std::vector<std::string> paths = ContainerPaths();
  IKIVVariant* value = NewVariant();
  const Heap before = HeapNow();
  const auto t0 = std::chrono::steady_clock::now();
  IKOVACache* cache = NewCache();
  Fill(cache, paths, value);
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const Heap after = HeapNow();
  const uint64 attributes = cache->GetAttributeCount();
  const double per = 1.0 / static_cast<double>(attributes);
  std::printf("cache memory (%s): %llu attributes in %llu containers: %.1f MB heap, %.1f bytes/attribute "
              "(%.1f resident); filled in %.3f s (%.0f sets/s)\n",
              AllocatorName(), static_cast<unsigned long long>(attributes),
              static_cast<unsigned long long>(cache->GetContainerCount()),
              static_cast<double>(after.allocated - before.allocated) / 1e6,
              static_cast<double>(after.allocated - before.allocated) * per,
              (static_cast<double>(after.resident) - static_cast<double>(before.resident)) * per, fill_s,
              static_cast<double>(attributes) / fill_s);
  cache->Release();

  // Many small containers: 100,000 of 5 attributes each.
  const size_t small_before = HeapNow().allocated;
  cache = NewCache();
  char path[64];
  for (uint32 c = 0; c < 100000; ++c) {
    std::snprintf(path, sizeof path, "host.disk%03u.part%03u", c / 1000, c % 1000);
    for (uint32 a = 0; a < 5; ++a) {
      value->SetString("v1234567", 8);
      cache->SetAttribute(path, Name(a).c_str(), value);
    }
  }
  const size_t small_after = HeapNow().allocated;
  std::printf("cache memory: %llu attributes in %llu small containers: %.1f bytes/attribute, "
              "%.1f bytes/container with its attributes\n",
              static_cast<unsigned long long>(cache->GetAttributeCount()),
              static_cast<unsigned long long>(cache->GetContainerCount()),
              static_cast<double>(small_after - small_before) / static_cast<double>(cache->GetAttributeCount()),
              static_cast<double>(small_after - small_before) / static_cast<double>(cache->GetContainerCount()));
  cache->Release();
  value->Release();
  std::fflush(stdout);
}

void BM_Replay(benchmark::State& state) {
  Shared& s = shared();
  CountingContext counter;
  for (auto _ : state) {
    counter.attributes = counter.containers = 0;
    s.cache->EnumerateToContext(&counter);
  }
  state.counters["attributes"] = static_cast<double>(counter.attributes);
  state.counters["containers"] = static_cast<double>(counter.containers);
  state.counters["attributes/s"] =
      benchmark::Counter(static_cast<double>(counter.attributes), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Updates that change the value (each one reported to the context).
void BM_SetAttributeUpdate(benchmark::State& state) {
  Shared& s = shared();
  CountingContext counter;
  s.cache->SetContext(&counter);
  std::vector<std::string> names;
  for (uint32 a = 0; a < kPerContainer; ++a) names.push_back(Name(a));
  std::vector<std::string> texts;  // made up front, so the loop times the cache
  char text[16];
  for (uint32 t = 0; t < 1009; ++t) {
    std::snprintf(text, sizeof text, "u%07u", t);
    texts.emplace_back(text);
  }
  uint64 i = 0;
  for (auto _ : state) {
    s.value->SetString(texts[i % texts.size()].data(), 8);
    s.cache->SetAttribute(s.paths[(i / kPerContainer) % kContainers].c_str(), names[i % kPerContainer].c_str(),
                          s.value);
    ++i;
  }
  s.cache->SetContext(nullptr);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetAttributeUpdate);

// Setting the value an attribute already has: compared, not stored or reported.
void BM_SetAttributeSameValue(benchmark::State& state) {
  Shared& s = shared();
  IKIVVariant* v = NewVariant();
  v->SetInteger(42);
  for (uint32 c = 0; c < kContainers; ++c) s.cache->SetAttribute(s.paths[c].c_str(), "same", v);
  uint64 i = 0;
  for (auto _ : state) {
    s.cache->SetAttribute(s.paths[i % kContainers].c_str(), "same", v);
    ++i;
  }
  v->Release();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetAttributeSameValue);

// New attributes spread over the existing containers.
void BM_SetAttributeInsert(benchmark::State& state) {
  IKOVACache* cache = NewCache();
  IKIVVariant* v = NewVariant();
  const std::vector<std::string> paths = ContainerPaths();
  v->SetString("valueval", 8);
  for (const std::string& p : paths) cache->CreateContainer(p.c_str());
  std::vector<std::string> names;  // made up front, so the loop times the cache
  char name[24];
  for (uint32 n = 0; n < 2000000 / kContainers + 1; ++n) {
    std::snprintf(name, sizeof name, "n%07u", n);
    names.emplace_back(name);
  }
  uint64 i = 0;
  for (auto _ : state) {
    cache->SetAttribute(paths[i % kContainers].c_str(), names[i / kContainers].c_str(), v);
    ++i;
  }
  state.counters["attributes"] = static_cast<double>(cache->GetAttributeCount());
  state.SetItemsProcessed(state.iterations());
  cache->Release();
  v->Release();
}
BENCHMARK(BM_SetAttributeInsert)->Iterations(2000000);

}  // namespace

int main(int argc, char** argv) {
  MeasureMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
