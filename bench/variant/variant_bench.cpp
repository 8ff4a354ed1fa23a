// Per-packet costs of the variant and the memory sink: what building one
// notification and decoding one received value cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "system/kiv_data.h"
#include "system/kiv_variant.h"

namespace {

// Payload shared by the string cases, so the create, write and read figures all refer to the same
// 25 characters.
constexpr const char kValue[] = "eth0: 192.168.10.17/24 up";

// One notification's value: a new variant, set, written into a pooled
// memory sink, both released.
void BM_VariantCreateSetStringWriteRelease(benchmark::State& state) {
  for (auto _ : state) {
    IKIVVariant* v = nullptr;
    create_IKIVVariant(&v);
    v->SetString(kValue, -1);
    IKIVMemoryDataSink* sink = nullptr;
    kivCreateMemoryDataSink(true, &sink);
    sink->GetDataSink()->WriteString("sys.net.eth0", -1);
    v->WriteTo(sink->GetDataSink());
    // Handing the pointer to DoNotOptimize keeps the compiler from discarding the writes, whose
    // result nothing else reads.
    benchmark::DoNotOptimize(sink->GetPointer());
    sink->Release();
    v->Release();
  }
}
BENCHMARK(BM_VariantCreateSetStringWriteRelease);

// The variant is created and set once before the loop, so the timing covers only building a sink
// on the stack and serialising into it.
void BM_VariantWriteToBufferSink(benchmark::State& state) {
  IKIVVariant* v = nullptr;
  create_IKIVVariant(&v);
  v->SetString(kValue, -1);
  std::vector<uint8> bytes;
  // clear() keeps a vector's capacity, so while an encoding fits in 256 bytes no iteration pays
  // for growing the buffer.
  bytes.reserve(256);
  for (auto _ : state) {
    bytes.clear();
    kivBufferDataSink sink(bytes);
    v->WriteTo(&sink);
    benchmark::DoNotOptimize(bytes.data());
  }
  v->Release();
}
BENCHMARK(BM_VariantWriteToBufferSink);

void BM_MemorySinkCreateRelease(benchmark::State& state) {
  // Registered with 1 and then 0, and passed on as the first argument of kivCreateMemoryDataSink.
  // The label names the two rows of results.
  const bool reuse = state.range(0) != 0;
  for (auto _ : state) {
    IKIVMemoryDataSink* sink = nullptr;
    kivCreateMemoryDataSink(reuse, &sink);
    // A typical notification: path, name and a string value, ~70 bytes.
    IKIVDataSink* data = sink->GetDataSink();
    data->WriteString("sys.net.interfaces.eth0", -1);
    data->WriteString("address", -1);
    data->WriteUInt8(5);
    data->WriteString(kValue, -1);
    benchmark::DoNotOptimize(sink->GetPointer());
    sink->Release();
  }
  state.SetLabel(reuse ? "reuse" : "fresh");
}
BENCHMARK(BM_MemorySinkCreateRelease)->Arg(1)->Arg(0);

// Gives the read benchmarks their input: `set` fills a new variant, and what WriteTo produces for
// it is returned. `set` is a plain function pointer, so only lambdas without captures convert to
// it.
std::vector<uint8> Encoded(void (*set)(IKIVVariant*)) {
  IKIVVariant* v = nullptr;
  create_IKIVVariant(&v);
  set(v);
  std::vector<uint8> bytes;
  kivBufferDataSink sink(bytes);
  v->WriteTo(&sink);
  v->Release();
  return bytes;
}

// One received value: a new variant read from packet bytes, then released.
void ReadFromBench(benchmark::State& state, void (*set)(IKIVVariant*)) {
  // Encoded once, ahead of the loop, so neither `set` nor the serialising is part of the timed
  // work.
  const std::vector<uint8> bytes = Encoded(set);
  for (auto _ : state) {
    IKIVVariant* v = nullptr;
    create_IKIVVariant(&v);
    // A source is built per iteration so that each read starts again at the first byte.
    kivBufferDataSource source(bytes.data(), uint32(bytes.size()));
    benchmark::DoNotOptimize(v->ReadFrom(&source));
    v->Release();
  }
  // Throughput counts encoded bytes: iterations times the size of one encoding.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_VariantReadFromString(benchmark::State& state) {
  ReadFromBench(state, [](IKIVVariant* v) { v->SetString(kValue, -1); });
}
BENCHMARK(BM_VariantReadFromString);

void BM_VariantReadFromInteger(benchmark::State& state) {
  ReadFromBench(state, [](IKIVVariant* v) { v->SetInteger(-123456789); });
}
BENCHMARK(BM_VariantReadFromInteger);

void BM_VariantReadFromPack(benchmark::State& state) {
  ReadFromBench(state, [](IKIVVariant* v) {
    IKIVStringPack* pack = nullptr;
    create_IKIVStringPack(&pack);
    for (const char* s : {"sda1", "sdb1", "nvme0n1p1", "nvme0n1p2"}) pack->Append(s);
    v->SetStringPack(pack);
    // Drops the reference this lambda got from create_IKIVStringPack. The lambda runs once, inside
    // Encoded, so building the pack is not timed.
    pack->Release();
  });
}
BENCHMARK(BM_VariantReadFromPack);

// Reading into one variant again and again: the cost without create/release.
void BM_VariantReadFromReused(benchmark::State& state) {
  // Same bytes as BM_VariantReadFromString, so the gap between the two results is what creating
  // and releasing a variant costs.
  const std::vector<uint8> bytes = Encoded([](IKIVVariant* v) { v->SetString(kValue, -1); });
  IKIVVariant* v = nullptr;
  create_IKIVVariant(&v);
  for (auto _ : state) {
    kivBufferDataSource source(bytes.data(), uint32(bytes.size()));
    benchmark::DoNotOptimize(v->ReadFrom(&source));
  }
  v->Release();
}
BENCHMARK(BM_VariantReadFromReused);

}  // namespace

BENCHMARK_MAIN();
