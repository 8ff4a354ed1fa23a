// Source and viewer threads of a load flow.
#include "bench/load/flow.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>

#include "system/kiv_variant.h"
#include "system/kova_endpoints.h"
#include "kovacore/packets.h"

namespace kova_load {
namespace {

// Times attributes on their way from source clients through the daemon to viewer clients. RunFlow
// connects the viewers, then the sources, starts one thread per client and releases the sources
// together through a shared flag. A source writes the current steady-clock time as the value; a
// viewer picks it out of the raw packet with LoadTimestamp and adds the difference to its own
// Histogram, which RunFlow merges after the join. With no viewers, WaitForIngest finds the end of
// the run instead. The threads have the abort flag and the first error in common; counts, end
// times and latencies go to one slot per thread.
uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Combines two little-endian halves, low word first, so it needs eight readable bytes at `p`.
uint64_t ReadU64(const uint8_t* p) { return ReadU32(p) | static_cast<uint64_t>(ReadU32(p + 4)) << 32; }

// State common to the threads of one flow. `go` holds the sources back until all threads exist,
// and `abort` asks the loops to end early.
struct Shared {
  std::atomic<bool> go{false};
  std::atomic<bool> abort{false};
  std::mutex mutex;
  std::string error;
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    // Keep the first error: a failure that stops the flow often causes others, which would hide
    // the reason.
    if (error.empty()) error = what;
    abort = true;
  }
};

// Sends up to sets_per_source timestamps over one client, going round the attribute names. `sent`
// and `done_ns` refer to this thread's slots in RunFlow, which reads them after the join. Being
// stopped by `abort` leaves `ok` true, so it adds no error of its own.
void RunSource(kivIpcClient& client, const FlowOptions& options, int index, Shared& shared, uint64_t& sent,
               uint64_t& done_ns) {
  IKIVVariant* value = nullptr;
  if (!create_IKIVVariant(&value)) {
    shared.Fail("cannot create a variant");
    return;
  }
  const std::string path = "load." + options.tag + ".s" + std::to_string(index);
  // Build the names before waiting for `go`, so that string work is not part of the measured time.
  std::vector<std::string> names;
  for (uint32_t k = 0; k < options.keys; ++k) names.push_back("k" + std::to_string(k));
  while (!shared.go.load(std::memory_order_acquire)) std::this_thread::yield();
  // The rate is for the whole flow: 20000 sets/s over 4 sources gives 5000 each.
  const double per_source_rate = options.rate / options.sources;
  const uint64_t start = NowNs();
  uint32_t key = 0;
  bool ok = true;
  while (ok && sent < options.sets_per_source && !shared.abort.load(std::memory_order_relaxed)) {
    // Without a rate everything is due at once, and the inner loop sends it in a single pass.
    uint64_t due = options.sets_per_source;
    if (per_source_rate > 0) {
      // Pace: send what is due by now, flush it at once, then wait a little.
      const double elapsed_s = static_cast<double>(NowNs() - start) / 1e9;
      // The + 1 makes the first set due immediately. At 20000 sets/s, 1 ms after the start gives
      // 20 + 1 = 21 sets due; the minimum keeps the last batch within sets_per_source.
      due = std::min<uint64_t>(options.sets_per_source, static_cast<uint64_t>(elapsed_s * per_source_rate) + 1);
      if (due <= sent) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
    }
    for (; ok && sent < due; ++sent) {
      // Take the time anew for each set, since the viewer subtracts this value from its receipt
      // time.
      value->SetUnsigned(NowNs());
      ok = kovaSendSetAttribute(client, path, names[key], value);
      if (++key == options.keys) key = 0;
    }
    // A paced set left in the write buffer would count its waiting time as latency. An unpaced run
    // does not flush per batch.
    if (per_source_rate > 0 && ok) ok = client.Flush();
  }
  if (ok) ok = client.Flush();
  // Taken after the final flush, so send_s includes handing over the buffered rest.
  done_ns = NowNs();
  value->Release();
  if (!ok) shared.Fail("source " + std::to_string(index) + ": " + client.GetError().Describe().str());
}

// Receives until this viewer has counted `expected` matching notifications, the sets of all
// sources together. A timeout or a lost connection fails the whole flow.
void RunViewer(kivIpcClient& client, const FlowOptions& options, uint64_t expected, Shared& shared,
               uint64_t& received, uint64_t& last_ns, Histogram& latency) {
  // The closing dot keeps tags apart: "load.l12." does not match a path that begins with
  // "load.l123.".
  const std::string prefix = "load." + options.tag + ".";
  const int timeout_ms = static_cast<int>(options.progress_timeout_s * 1000);
  uint32 number = 0;
  std::span<const uint8> data;
  while (received < expected && !shared.abort.load(std::memory_order_relaxed)) {
    // The timeout applies to each call, not to the run, so a long flow is fine as long as packets
    // keep coming.
    const kivIpcReceiveStatus status = client.Receive(timeout_ms, number, data);
    if (status == kivIpcReceiveStatus::kTimeout) {
      shared.Fail("a viewer received nothing for " + std::to_string(options.progress_timeout_s) + " s after " +
                  std::to_string(received) + " of " + std::to_string(expected) + " notifications");
      return;
    }
    if (status == kivIpcReceiveStatus::kClosed) {
      shared.Fail("viewer connection lost: " + client.GetError().Describe().str());
      return;
    }
    uint64_t sent_ns = 0;
    // Skip other packets without counting them; counting them would end the loop before all sets
    // had arrived.
    if (number != 3 || !LoadTimestamp(data, prefix, sent_ns)) continue;
    const uint64_t now = NowNs();
    // The values are unsigned, so a difference below zero would wrap to a huge latency; record 0
    // instead.
    latency.Add(now > sent_ns ? now - sent_ns : 0);
    ++received;
    last_ns = now;
  }
}

// Connects a viewer, sends one marker through each source after its sets,
// and waits until the viewer has seen them all; `done_ns` is that moment.
bool WaitForIngest(const Endpoint& endpoint, const kivIpcClientOptions& client_options,
                   std::vector<std::unique_ptr<kivIpcClient>>& sources, const FlowOptions& options,
                   uint64_t& done_ns, Shared& shared) {
  kivIpcClient viewer(client_options);
  std::string error;
  if (!Connect(viewer, endpoint, kKovaViewerEndpoint, error)) {
    shared.Fail(error);
    return false;
  }
  IKIVVariant* value = nullptr;
  if (!create_IKIVVariant(&value)) return false;
  // Source paths continue with "s" and a number after the tag, so replayed sets do not match this
  // prefix.
  const std::string marker = "load." + options.tag + ".marker";
  for (size_t i = 0; i < sources.size(); ++i) {
    value->SetUnsigned(NowNs());
    // The marker must use the source's own connection, behind its sets, and be flushed, or it
    // would say nothing about them. Each source has its own name, "m0", "m1" and so on.
    if (!kovaSendSetAttribute(*sources[i], marker, "m" + std::to_string(i), value) || !sources[i]->Flush()) {
      shared.Fail("source: " + sources[i]->GetError().Describe().str());
      value->Release();
      return false;
    }
  }
  value->Release();
  const std::string prefix = marker;
  uint64_t seen = 0;
  uint32 number = 0;
  std::span<const uint8> data;
  while (seen < sources.size()) {
    const kivIpcReceiveStatus status =
        viewer.Receive(static_cast<int>(options.progress_timeout_s * 1000), number, data);
    if (status != kivIpcReceiveStatus::kPacket) {
      shared.Fail("waiting for the ingest markers: " +
                  (status == kivIpcReceiveStatus::kTimeout ? std::string("timed out") : viewer.GetError().Describe().str()));
      return false;
    }
    uint64_t ignored = 0;
    if (number == 3 && LoadTimestamp(data, prefix, ignored)) ++seen;
  }
  done_ns = NowNs();
  viewer.Abort();
  return true;
}

}  // namespace

// The send time carried by a viewer SetAttribute notification whose path
// begins with `prefix` and whose value is an unsigned integer; false for
// anything else. Reads only what it needs, so the viewer measures the
// daemon rather than a full decoder.
bool LoadTimestamp(std::span<const uint8> data, std::string_view prefix, uint64_t& ns) {
  // Layout read here: 4-byte path length, path, 4-byte name length, name, 1 type byte, 8 value
  // bytes. Path "load.l7.s0" and name "k0" make 4 + 10 + 4 + 2 + 9 = 29 bytes.
  const uint8_t* p = data.data();
  size_t left = data.size();
  if (left < 4) return false;
  const uint32_t path_length = ReadU32(p);
  // Subtract from `left`, already known to be at least 4, rather than add to a length from the
  // packet, which could overflow. The prefix check also keeps memcmp inside the path.
  if (path_length < prefix.size() || left - 4 < path_length) return false;
  if (std::memcmp(p + 4, prefix.data(), prefix.size()) != 0) return false;
  p += 4 + path_length;
  left -= 4 + path_length;
  if (left < 4) return false;
  const uint32_t name_length = ReadU32(p);
  if (left - 4 < name_length) return false;
  p += 4 + name_length;
  left -= 4 + name_length;
  if (left < 9 || p[0] != kivVariantUnsigned) return false;
  ns = ReadU64(p + 1);
  return true;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool Connect(kivIpcClient& client, const Endpoint& endpoint, const char* name, std::string& error) {
  const bool connected = endpoint.host.empty() ? client.ConnectUnix(endpoint.socket.c_str())
                                               : client.ConnectTcp(endpoint.host.c_str(), endpoint.port);
  if (!connected || !client.Open(name, kKovaApiLevel, kKovaApiLevel)) {
    error = std::string(name) + ": " + client.GetError().Describe().str();
    return false;
  }
  return true;
}

// The extra bucket, at index kBuckets, takes whatever lies beyond the coarse range.
Histogram::Histogram() : buckets_(kBuckets + 1, 0) {}

void Histogram::Add(uint64_t ns) {
  const uint64_t us = ns / 1000;
  const uint64_t ms = ns / 1000000;
  // 1.5 ms is 1500 µs and goes to bucket 1500. 250 ms is past the fine range and goes to 100000 +
  // (250 - 100) = 100150. From 100100 ms on, the overflow bucket is used.
  ++buckets_[us < kFine ? us : (ms < kFine / 1000 + kCoarse ? kFine + (ms - kFine / 1000) : kBuckets)];
  ++count_;
  if (ns > max_ns_) max_ns_ = ns;
}

void Histogram::Merge(const Histogram& other) {
  for (size_t i = 0; i <= kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  if (other.max_ns_ > max_ns_) max_ns_ = other.max_ns_;
}

// Walks the buckets until the running count reaches the wanted rank, so the result is as precise
// as the bucket width. An empty histogram gives 0.
double Histogram::PercentileUs(double fraction) const {
  if (count_ == 0) return 0;
  // Ranks start at 1: with 100 samples, 0.99 gives 98 + 1 = 99, the 99th smallest.
  const uint64_t rank = static_cast<uint64_t>(fraction * static_cast<double>(count_ - 1)) + 1;
  uint64_t seen = 0;
  for (size_t i = 0; i <= kBuckets; ++i) {
    seen += buckets_[i];
    if (seen < rank) continue;
    // Report the middle of the bucket. Bucket 1500 gives 1500.5 µs; bucket 100150 gives (150 +
    // 100.5) * 1000 = 250500 µs. The overflow bucket has no middle, so the maximum stands in.
    if (i < kFine) return static_cast<double>(i) + 0.5;
    if (i < kBuckets) return (static_cast<double>(i - kFine) + 100.5) * 1000.0;
    return MaxUs();
  }
  return MaxUs();
}

// Runs one flow from connecting to closing. If a client cannot connect, it returns before any
// thread exists, with `ok` still false and the reason in `error`.
FlowResult RunFlow(const Endpoint& endpoint, const FlowOptions& options) {
  FlowResult result;
  kivIpcClientOptions client_options;
  client_options.flush_threshold_bytes = options.flush_bytes;
  // Five seconds longer than the progress timeout: 30 s gives 35000 ms.
  client_options.idle_timeout_ms = static_cast<uint32_t>(options.progress_timeout_s * 1000) + 5000;

  // Viewers first, so that every set is applied after they registered.
  std::vector<std::unique_ptr<kivIpcClient>> viewers;
  std::vector<std::unique_ptr<kivIpcClient>> sources;
  for (int i = 0; i < options.viewers; ++i) {
    viewers.push_back(std::make_unique<kivIpcClient>(client_options));
    if (!Connect(*viewers.back(), endpoint, kKovaViewerEndpoint, result.error)) return result;
  }
  for (int i = 0; i < options.sources; ++i) {
    sources.push_back(std::make_unique<kivIpcClient>(client_options));
    if (!Connect(*sources.back(), endpoint, kKovaSourceEndpoint, result.error)) return result;
  }

  Shared shared;
  // Each viewer waits for the sets of all sources: 2 sources with 1000000 sets each make 2000000
  // per viewer.
  const uint64_t expected = options.sets_per_source * static_cast<uint64_t>(options.sources);
  // Sized before the threads start, because these hold references to the elements; the vectors
  // must not grow until the join.
  std::vector<uint64_t> sent(options.sources, 0), source_done(options.sources, 0);
  std::vector<uint64_t> received(options.viewers, 0), viewer_last(options.viewers, 0);
  std::vector<Histogram> latencies(options.viewers);
  std::vector<std::thread> threads;
  for (int i = 0; i < options.viewers; ++i) {
    threads.emplace_back(RunViewer, std::ref(*viewers[i]), std::cref(options), expected, std::ref(shared),
                         std::ref(received[i]), std::ref(viewer_last[i]), std::ref(latencies[i]));
  }
  for (int i = 0; i < options.sources; ++i) {
    threads.emplace_back(RunSource, std::ref(*sources[i]), std::cref(options), i, std::ref(shared),
                         std::ref(sent[i]), std::ref(source_done[i]));
  }
  const uint64_t start = NowNs();
  // The release store pairs with the acquire load in RunSource. `start` is taken just before it,
  // so no set is sent earlier than the start of the measurement.
  shared.go.store(true, std::memory_order_release);
  for (std::thread& t : threads) t.join();
  if (options.viewers == 0 && shared.error.empty()) {
    // No viewer during the run: the end is when every source's last set
    // has been applied, which a marker sent after it shows to a viewer
    // that connects now (its replay is small: the keys, not the sets).
    viewer_last.push_back(0);
    WaitForIngest(endpoint, client_options, sources, options, viewer_last.back(), shared);
  }

  uint64_t last = start;
  uint64_t sources_done = start;
  for (int i = 0; i < options.sources; ++i) {
    result.sets += sent[i];
    sources_done = std::max(sources_done, source_done[i]);
  }
  for (int i = 0; i < options.viewers; ++i) {
    result.deliveries += received[i];
    result.latency.Merge(latencies[i]);
  }
  // Goes over the vector, not options.viewers, so that the marker time added for a flow without
  // viewers counts too. Beginning at `start` keeps the difference from going below zero when a
  // slot is still 0.
  for (uint64_t t : viewer_last) last = std::max(last, t);
  result.elapsed_s = static_cast<double>(last - start) / 1e9;
  result.send_s = static_cast<double>(sources_done - start) / 1e9;
  result.error = shared.error;
  result.ok = shared.error.empty();
  for (auto& c : sources) c->Close();
  for (auto& c : viewers) c->Abort();
  return result;
}

}  // namespace kova_load
