// One measured load flow: S source threads each writing attributes whose
// value is the steady-clock time of sending, and V viewer threads that
// count them and compute the end-to-end latency on receipt. Each thread has
// its own IPC client; Run blocks until every thread has finished or the
// progress timeout has stopped it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <vector>

#include "system/kiv_ipc_client.h"

namespace kova_load {

// Where the clients connect: a Unix socket path, or host and port.
struct Endpoint {
  std::string socket;
  std::string host;
  uint16_t port = 0;
};

bool Connect(kivIpcClient& client, const Endpoint& endpoint, const char* name, std::string& error);

// The send time carried by a viewer SetAttribute notification whose path
// begins with `prefix` and whose value is an unsigned integer; false for
// anything else. Reads only what it needs, so a viewer measures the daemon
// rather than a full decoder.
bool LoadTimestamp(std::span<const uint8> data, std::string_view prefix, uint64_t& ns);

// Steady-clock nanoseconds, comparable across the threads of a process.
uint64_t NowNs();

// Latencies: 1 µs buckets up to 100 ms, then 1 ms buckets up to 100 s,
// then one overflow bucket.
class Histogram {
 public:
  Histogram();
  void Add(uint64_t ns);
  void Merge(const Histogram& other);
  uint64_t Count() const { return count_; }
  // The latency in µs below which `fraction` of the samples lie.
  double PercentileUs(double fraction) const;
  double MaxUs() const { return static_cast<double>(max_ns_) / 1000.0; }

 private:
  static constexpr size_t kFine = 100000;    // 1 µs each
  static constexpr size_t kCoarse = 100000;  // 1 ms each
  static constexpr size_t kBuckets = kFine + kCoarse;
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  uint64_t max_ns_ = 0;
};

struct FlowOptions {
  std::string tag;            // unique per flow: paths are "load.<tag>.s<i>"
  int sources = 1;
  int viewers = 1;            // 0: measure ingestion alone (see RunFlow)
  uint64_t sets_per_source = 1000000;
  uint32_t keys = 1000;       // distinct attribute names per source
  double rate = 0;            // total sets per second; 0 = as fast as possible
  double progress_timeout_s = 30;
  uint32_t flush_bytes = 64 * 1024;
};

struct FlowResult {
  bool ok = false;
  std::string error;
  double elapsed_s = 0;        // first send to the last viewer's last packet
  double send_s = 0;           // first send to the last source's flush
  uint64_t sets = 0;           // sent, all sources
  uint64_t deliveries = 0;     // received, all viewers
  Histogram latency;
};

// With no viewers, the sources' sets are timed until the daemon has applied
// them (a marker after them reaches a viewer connected at the end), so the
// figure is the daemon's ingestion rate without fan-out.
FlowResult RunFlow(const Endpoint& endpoint, const FlowOptions& options);

}  // namespace kova_load
