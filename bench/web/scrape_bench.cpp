// web_scrape_bench: how long a /metrics scrape and a JSON snapshot of a
// mirror with a million attributes take, how large they are, and how fast a
// feed thread goes on changing the mirror meanwhile (the walk takes the
// lock in chunks, so the feed should barely notice).
//
//   web_scrape_bench [ATTRIBUTES [CHUNK]]   (default 1000000 attributes,
//                                            the mirror's default chunk)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tools/kova-web/mirror.h"

namespace {

using Clock = std::chrono::steady_clock;
using kova_web::Change;
using kova_web::Mirror;

// Fixed time given to the mirror for the fill and the scrapes, so runs do not depend on the wall
// clock. The braces make the product 64-bit, as it would overflow a 32-bit int.
constexpr int64_t kT0 = int64_t{1700000000} * 1000000;
constexpr size_t kPerContainer = 100;
constexpr size_t kBatch = 512;  // as the feed applies them

// Picked by index modulo 8. Set() relies on position 5, "up", being the one that takes a boolean,
// so keep the order and the count in step with it.
const char* const kNames[] = {"load", "rx.bytes", "tx_bytes", "temp", "used_percent", "up", "errors", "latency_ms"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Reads the second field of statm, the resident page count, and multiplies it by the page size.
// Returns 0 when the file can't be opened or parsed.
size_t RssBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Maps an index to the same path and name each time, so the feeder changes attributes the fill
// created instead of adding new ones. Index 2345 gives container 23 and host 23 / 20 = 1, so
// "fleet.host1.dev23", and name 2345 % 8 = 1 with suffix 45 / 8 = 5, so "rx.bytes_5". Within a
// container no two indices share a name.
Change Set(size_t i, double value) {
  Change c;
  c.kind = Change::Kind::kSet;
  c.path = "fleet.host" + std::to_string(i / kPerContainer / 20) + ".dev" + std::to_string(i / kPerContainer);
  c.name = std::string(kNames[i % 8]) + "_" + std::to_string(i % kPerContainer / 8);
  if (i % 8 == 5) {
    // These indices are odd, so the boolean is true exactly when the truncated value is odd: index
    // 5 with 3.7 gives 5 + 3 = 8, true.
    c.value = (i + static_cast<size_t>(value)) % 2 == 0;
  } else {
    c.value = value;
  }
  return c;
}

// Changes random attributes in batches until told to stop; counts changes
// and the longest Apply (which includes waiting for the lock).
struct Feeder {
  // Keeps a reference, so the mirror must outlive the feeder and its thread.
  Feeder(Mirror& m, size_t n) : mirror(m), attributes(n) {}
  Mirror& mirror;
  // Must be above zero, because the thread takes its random index modulo this.
  size_t attributes;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> changes{0};
  std::atomic<int64_t> max_apply_ns{0};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      // Fixed non-zero seed of an xorshift generator: each run makes the same sequence of changes.
      // A zero state would stay zero for good.
      uint64_t x = 88172645463325252ull;
      std::vector<Change> batch;
      int64_t now = kT0;
      while (!stop.load(std::memory_order_relaxed)) {
        batch.clear();
        for (size_t i = 0; i < kBatch; ++i) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          batch.push_back(Set(x % attributes, static_cast<double>(x % 1000)));
        }
        const auto t = Clock::now();
        // Time moves on by 1000 per batch, so successive batches carry increasing times that start
        // just after kT0.
        mirror.Apply(batch, now += 1000);
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
        // A separate load and store are enough, since this thread alone raises the maximum;
        // RateDuring only resets it to zero.
        if (ns > max_apply_ns.load(std::memory_order_relaxed)) max_apply_ns.store(ns, std::memory_order_relaxed);
        // Added once Apply has returned, so a batch still waiting for the lock is not counted.
        changes.fetch_add(kBatch, std::memory_order_relaxed);
      }
    });
  }
  // The flag is read between batches, so join() waits for the current one to finish. Call it after
  // Start() and before the feeder is destroyed, because destroying a joinable std::thread ends the
  // process.
  void Stop() {
    stop = true;
    thread.join();
  }
};

// Changes per second over `window` while `work` runs on this thread (or
// while it sleeps when `work` is null).
template <typename Work>
double RateDuring(Feeder& feeder, Work&& work, double& seconds) {
  // Reset so that each window reports its own longest batch. A batch already under way is still
  // measured from its own start.
  feeder.max_apply_ns = 0;
  const uint64_t before = feeder.changes.load();
  const auto t = Clock::now();
  work();
  seconds = Seconds(Clock::now() - t);
  // The count moves in steps of kBatch, so a window can be off by about one batch at either end.
  return static_cast<double>(feeder.changes.load() - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t attributes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  kova_web::MirrorLimits limits;
  if (argc > 2) limits.chunk_attributes = std::strtoull(argv[2], nullptr, 10);
  Mirror mirror(limits);
  mirror.BeginSession("bench");
  std::printf("walks take the lock for %zu attributes at a time\n", limits.chunk_attributes);
  const size_t rss_before = RssBytes();
  auto t = Clock::now();
  std::vector<Change> batch;
  for (size_t i = 0; i < attributes; ++i) {
    batch.push_back(Set(i, static_cast<double>(i % 977) / 7.0));
    // The second condition flushes the final short batch: 1,000,000 attributes make 1953 full
    // batches and one of 64.
    if (batch.size() == kBatch || i + 1 == attributes) {
      mirror.Apply(batch, kT0);
      batch.clear();
    }
  }
  const double fill = Seconds(Clock::now() - t);
  std::printf("mirror: %zu attributes in %zu containers, filled in %.2f s (%.0f sets/s), %.0f MB resident (%.0f B per attribute)\n",
              mirror.Status(kT0).attributes, mirror.Status(kT0).containers, fill, attributes / fill,
              (RssBytes() - rss_before) / 1e6, static_cast<double>(RssBytes() - rss_before) / attributes);

  t = Clock::now();
  // No other thread exists yet, so this is the scrape time without contention, to set against the
  // rounds below.
  std::string text = mirror.RenderMetrics(kT0);
  std::printf("scrape, mirror idle: %.3f s, %zu bytes (%.1f MB)\n", Seconds(Clock::now() - t), text.size(), text.size() / 1e6);

  Feeder feeder(mirror, attributes);
  feeder.Start();
  double seconds = 0;
  // Two seconds of the feed on its own give the rate that the later percentage is taken against.
  const double idle_rate =
      RateDuring(feeder, [] { std::this_thread::sleep_for(std::chrono::seconds(2)); }, seconds);
  const double idle_max_ms = feeder.max_apply_ns / 1e6;
  std::printf("feed alone: %.0f changes/s (longest batch of %zu: %.2f ms)\n", idle_rate, kBatch, idle_max_ms);

  const int rounds = 3;
  double scrape_total = 0, scrape_max = 0;
  size_t bytes = 0;
  const double busy_rate = RateDuring(
      feeder,
      [&] {
        for (int i = 0; i < rounds; ++i) {
          const auto s = Clock::now();
          // Assigned to the outer string, so freeing the previous round's text falls inside the
          // timed span.
          text = mirror.RenderMetrics(kT0);
          const double d = Seconds(Clock::now() - s);
          scrape_total += d;
          scrape_max = std::max(scrape_max, d);
          bytes = text.size();
        }
      },
      seconds);
  std::printf("scrape, feed running: %.3f s average, %.3f s longest, %zu bytes; feed meanwhile %.0f changes/s "
              "(%.0f%% of alone), longest batch %.2f ms\n",
              scrape_total / rounds, scrape_max, bytes, busy_rate, 100.0 * busy_rate / idle_rate,
              feeder.max_apply_ns / 1e6);

  size_t tree_bytes = 0;
  double tree_seconds = 0;
  const double tree_rate = RateDuring(
      feeder,
      [&] {
        const auto s = Clock::now();
        // Covers both building the tree and turning it into text; only the length is kept.
        tree_bytes = mirror.Tree("").dump().size();
        tree_seconds = Seconds(Clock::now() - s);
      },
      seconds);
  std::printf("tree snapshot (JSON), feed running: %.3f s, %zu bytes; feed meanwhile %.0f changes/s, longest batch %.2f ms\n",
              tree_seconds, tree_bytes, tree_rate, feeder.max_apply_ns / 1e6);
  // Joins the thread while the mirror, a local of main, is still alive.
  feeder.Stop();
  return 0;
}
