// kova-compare: the workloads of the side-by-side comparison, run against
// one peer (kova over its Unix socket or TCP, through the framework's
// client or a bare socket, an MQTT broker, a key-value store, or raw
// loopback sockets). Prints one "RESULT workload metric value"
// line per figure (or "RESULT workload FAILED reason") for bench/compare.sh
// to gather; progress goes to standard error.
//
//   w5  latency p50/p99/p99.9 at a steady rate, 1 writer and 1 reader
//   w1  1 reader connected first, then 1 writer: updates/s at the reader
//   w4  (with w1 and --server-pid) server RSS growth per stored attribute
//       once the writer (and reader) of w1 have disconnected
//   w3  after w1: a new reader receives the whole state
//   w2  1 writer and 10 readers: deliveries/s
//   w6  as w1 through a chain of servers: the writer on the first
//       (--host/--port/--socket), the reader on the last (--reader-*)
//   w6r kova: a reader of the last server prints "READY", then times the
//       full cache arriving again once the caller has restarted the middle
//       server (first and last entry, and from READY to the last)
//
// Every wait is bounded: a reader that receives nothing for --timeout
// seconds fails the workload.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "bench/compare/peer.h"
#include "bench/load/flow.h"

namespace kova_compare {
namespace {

using kova_load::Histogram;
using kova_load::NowNs;

struct Options {
  std::string peer = "kova";
  std::string socket;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string reader_socket;  // readers connect here when set (w6)
  std::string reader_host;
  uint16_t reader_port = 0;
  std::string reader_prefix;  // kova: where the last daemon of a chain places the data ("@leaf.")
  std::string raw_mode = "bulk";
  bool raw_tcp = false;
  pid_t server_pid = 0;
  std::string workloads = "w5,w1,w4,w3,w2";
  uint32_t containers = 10000;
  uint32_t attributes = 100;
  uint64_t w2_updates = 200000;
  int w2_readers = 10;
  double w5_rate = 20000;
  double w5_seconds = 5;
  double timeout = 30;
  double max_seconds = 20;
};

bool Wants(const Options& o, const char* w) {
  std::stringstream list(o.workloads);
  for (std::string item; std::getline(list, item, ',');) {
    if (item == w) return true;
  }
  return false;
}

void Result(const char* workload, const char* metric, double value) {
  std::printf("RESULT %s %s %.6g\n", workload, metric, value);
  std::fflush(stdout);
}

void Failed(const char* workload, const std::string& why) {
  std::printf("RESULT %s FAILED %s\n", workload, why.c_str());
  std::fflush(stdout);
}

// Resident set of `pid` in bytes (VmRSS), 0 when unknown.
uint64_t RssBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Polls the RSS until it has held within 256 KiB for three seconds (at most
// 30 s): the server may still be freeing what the writer left behind, and an
// allocator that returns freed pages in the background does so in steps
// that can be more than a second apart.
uint64_t SettledRss(pid_t pid) {
  uint64_t last = RssBytes(pid);
  const uint64_t deadline = NowNs() + 30'000'000'000ull;
  uint64_t stable_since = NowNs();
  while (NowNs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t now = RssBytes(pid);
    const uint64_t diff = now > last ? now - last : last - now;
    if (diff > 256 * 1024) {
      stable_since = NowNs();
      last = now;
    } else if (NowNs() - stable_since >= 3'000'000'000ull) {
      return now;
    }
  }
  return RssBytes(pid);
}

// Counts what a reader delivers and, when asked, the latency of each
// delivery: from the value when it carries one, else from the send time of
// the write with the same sequence number. Without latency the clock is read
// once per poll that delivered something, not per update: the updates of one
// poll reach the caller together, and a clock read per update would be a
// good part of what a fast reader spends.
class Counter final : public UpdateSink {
 public:
  Counter(const std::vector<std::atomic<uint64_t>>* send_times) : send_times_(send_times) {}
  void Update(bool has_value, uint64_t value) override {
    ++count;
    if (!measure_latency) return;
    const uint64_t now = NowNs();
    uint64_t sent = value;
    const uint64_t index = count - 1;
    if (!has_value) sent = index < send_times_->size() ? (*send_times_)[index].load(std::memory_order_acquire) : now;
    latency.Add(now > sent ? now - sent : 0);
    last_ns = now;
  }
  // A poll delivered updates; `now` is read after it returned.
  void Polled(uint64_t now) {
    if (!measure_latency) last_ns = now;
  }
  bool measure_latency = false;
  uint64_t count = 0;
  uint64_t last_ns = 0;
  Histogram latency;

 private:
  const std::vector<std::atomic<uint64_t>>* send_times_;
};

struct Discard final : UpdateSink {
  void Update(bool, uint64_t) override {}
};

// Counts deliveries and remembers when the first came.
class FirstAndLast final : public UpdateSink {
 public:
  void Update(bool, uint64_t) override {
    last_ns = NowNs();
    if (count++ == 0) first_ns = last_ns;
  }
  void Polled(uint64_t) {}
  uint64_t count = 0;
  uint64_t first_ns = 0;
  uint64_t last_ns = 0;
};

// Reads until `expected` updates arrived (or, without an error, until
// `stop_at_ns`), the reader fails, or nothing arrives for `timeout_s`. Empty string on success, else why not.
template <typename Sink>
std::string Drain(Reader& reader, Sink& counter, uint64_t expected, double timeout_s,
                  const std::atomic<bool>* abort = nullptr, uint64_t stop_at_ns = UINT64_MAX,
                  const std::atomic<bool>* writer_done = nullptr) {
  uint64_t idle_since = NowNs();
  while (counter.count < expected) {
    if (abort != nullptr && abort->load(std::memory_order_relaxed)) return "aborted";
    if (NowNs() >= stop_at_ns) {
      // Past the cap: read on (uncounted) until the writer has stopped, so
      // that it never blocks on this reader's full socket.
      if (writer_done == nullptr || writer_done->load(std::memory_order_acquire)) return "";
      Discard discard;
      if (reader.Poll(100, discard) < 0) return "";
      continue;
    }
    const int64_t got = reader.Poll(100, counter);
    if (got < 0) return "reader failed after " + std::to_string(counter.count) + ": " + reader.Error();
    if (got > 0) {
      idle_since = NowNs();
      counter.Polled(idle_since);
    } else if (static_cast<double>(NowNs() - idle_since) / 1e9 > timeout_s) {
      return "reader received " + std::to_string(counter.count) + " of " + std::to_string(expected) +
             " updates, then nothing for " + std::to_string(static_cast<int>(timeout_s)) + " s";
    }
  }
  return "";
}

class Runner {
 public:
  Runner(const Options& o, Peer& peer) : o_(o), peer_(peer) {}

  bool W5() {
    const uint64_t total = static_cast<uint64_t>(o_.w5_rate * o_.w5_seconds);
    std::vector<std::atomic<uint64_t>> send_times(total);
    std::string error;
    auto reader = peer_.NewReader("w5", false, error);
    auto writer = reader ? peer_.NewWriter(error) : nullptr;
    if (!writer) return Fail("w5", error);
    Counter counter(&send_times);
    counter.measure_latency = true;
    std::string read_error;
    std::atomic<bool> abort{false};
    std::thread t([&] { read_error = Drain(*reader, counter, total, o_.timeout, &abort); });
    // Pace: send what is due, each update flushed at once, then nap.
    const uint64_t start = NowNs();
    bool ok = true;
    for (uint64_t sent = 0; ok && sent < total;) {
      const uint64_t due = std::min<uint64_t>(
          total, static_cast<uint64_t>(static_cast<double>(NowNs() - start) / 1e9 * o_.w5_rate) + 1);
      if (due <= sent) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        continue;
      }
      for (; ok && sent < due; ++sent) {
        const uint64_t now = NowNs();
        send_times[sent].store(now, std::memory_order_release);
        ok = writer->Set("w5", static_cast<uint32_t>(sent / 100 % 100), static_cast<uint32_t>(sent % 100), now) &&
             writer->Flush();
      }
    }
    if (!ok) abort = true;
    t.join();
    if (!ok) return Fail("w5", "writer: " + writer->Error());
    if (!read_error.empty()) return Fail("w5", read_error);
    writer->Close();
    Result("w5", "p50_us", counter.latency.PercentileUs(0.50));
    Result("w5", "p99_us", counter.latency.PercentileUs(0.99));
    Result("w5", "p999_us", counter.latency.PercentileUs(0.999));
    return true;
  }

  // W1, then W4 (the same data, measured once its writer has gone); W6
  // is the same flood through a chain.
  bool W1() { return Flood("w1"); }
  bool W6() { return Flood("w6"); }

  bool Flood(const char* w) {
    const uint64_t total = uint64_t{o_.containers} * o_.attributes;
    const uint64_t rss_before = o_.server_pid > 0 ? RssBytes(o_.server_pid) : 0;
    std::string error;
    auto reader = peer_.NewReader(w, false, error);
    auto writer = reader ? peer_.NewWriter(error) : nullptr;
    if (!writer) return Fail(w, error);
    if (std::string_view(w) == "w6" && !ChainIsUp(*writer, error)) return Fail(w, error);
    Counter counter(nullptr);
    std::string read_error;
    std::atomic<bool> abort{false};
    // W1 always delivers everything (W3 and W4 need the whole state); the
    // chain's flood is measured for --max-seconds at most.
    const uint64_t start = NowNs();
    const uint64_t stop_at = std::string_view(w) == "w1" ? UINT64_MAX : start + CapNs();
    std::atomic<bool> writer_done{false};
    std::thread t([&] { read_error = Drain(*reader, counter, total, o_.timeout, &abort, stop_at, &writer_done); });
    // Past the cap the writer stops too: a reader that stopped reading would
    // otherwise leave it blocked on a full socket.
    bool ok = true;
    for (uint32_t c = 0; ok && c < o_.containers && NowNs() < stop_at; ++c) {
      for (uint32_t a = 0; ok && a < o_.attributes; ++a) ok = writer->Set(w, c, a, NowNs());
    }
    ok = ok && writer->Flush();
    writer_done = true;
    const uint64_t sent_ns = NowNs();
    if (!ok) abort = true;
    t.join();
    if (!ok) return Fail(w, "writer: " + writer->Error());
    if (!read_error.empty()) return Fail(w, read_error);
    if (counter.count < total) Result(w, "capped_at_updates", static_cast<double>(counter.count));
    const double seconds = static_cast<double>(counter.last_ns - start) / 1e9;
    Result(w, "updates_per_s", static_cast<double>(counter.count) / seconds);
    Result(w, "writer_s", static_cast<double>(sent_ns - start) / 1e9);
    writer->Close();
    writer.reset();
    reader.reset();
    if (std::string_view(w) != "w1") return true;
    w1_done_ = true;
    if (Wants(o_, "w4") && o_.server_pid > 0 && peer_.HasState()) {
      const uint64_t rss_after = SettledRss(o_.server_pid);
      Result("w4", "rss_before_mb", static_cast<double>(rss_before) / 1e6);
      Result("w4", "rss_after_mb", static_cast<double>(rss_after) / 1e6);
      Result("w4", "bytes_per_attribute",
             (static_cast<double>(rss_after) - static_cast<double>(rss_before)) / static_cast<double>(total));
    }
    return true;
  }

  // The chain's resynchronisation: the whole cache of w6 arriving again at
  // the last server after the caller restarted the middle one. The reader
  // first takes its own replay (what w6 left there), then says READY.
  bool W6Resync() {
    const uint64_t total = uint64_t{o_.containers} * o_.attributes;
    std::string error;
    auto reader = peer_.NewReader("w6", false, error);
    if (!reader) return Fail("w6", error);
    Counter replay(nullptr);
    std::string read_error = Drain(*reader, replay, total, o_.timeout);
    if (!read_error.empty()) return Fail("w6", "the reader's own replay: " + read_error);
    const uint64_t ready = NowNs();
    std::printf("READY\n");
    std::fflush(stdout);
    FirstAndLast again;
    read_error = Drain(*reader, again, total, o_.timeout);
    if (!read_error.empty()) return Fail("w6", "resync: " + read_error);
    Result("w6", "resync_s", static_cast<double>(again.last_ns - again.first_ns) / 1e9);
    Result("w6", "resync_after_restart_s", static_cast<double>(again.last_ns - ready) / 1e9);
    return true;
  }

  // True once an update written at the head of a chain reaches a reader at
  // its end (every link connected); probes go to a namespace of their own.
  bool ChainIsUp(Writer& writer, std::string& error) {
    auto probe = peer_.NewReader("w6probe", false, error);
    if (!probe) return false;
    FirstAndLast seen;
    const uint64_t deadline = NowNs() + 60'000'000'000ull;
    while (seen.count == 0) {
      if (NowNs() > deadline) {
        error = "the chain did not pass an update through within 60 s";
        return false;
      }
      if (!writer.Set("w6probe", 0, 0, NowNs()) || !writer.Flush()) {
        error = "writer: " + writer.Error();
        return false;
      }
      for (int i = 0; i < 5 && seen.count == 0; ++i) {
        if (probe->Poll(100, seen) < 0) {
          error = "probe reader: " + probe->Error();
          return false;
        }
      }
    }
    return true;
  }

  bool W3() {
    if (!peer_.HasState()) return true;
    if (!w1_done_) return Fail("w3", "needs w1 first");
    const uint64_t total = uint64_t{o_.containers} * o_.attributes;
    const uint64_t start = NowNs();
    std::string error;
    auto reader = peer_.NewReader("w1", true, error);
    if (!reader) return Fail("w3", error);
    Counter counter(nullptr);
    const std::string read_error = Drain(*reader, counter, total, o_.timeout);
    if (!read_error.empty()) return Fail("w3", read_error);
    Result("w3", "seconds", static_cast<double>(counter.last_ns - start) / 1e9);
    return true;
  }

  bool W2() {
    const uint64_t total = o_.w2_updates;
    std::string error;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < o_.w2_readers; ++i) {
      readers.push_back(peer_.NewReader("w2", false, error));
      if (!readers.back()) return Fail("w2", error);
    }
    auto writer = peer_.NewWriter(error);
    if (!writer) return Fail("w2", error);
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<std::string> errors(readers.size());
    std::vector<std::thread> threads;
    std::atomic<bool> abort{false};
    const uint64_t start = NowNs();
    const uint64_t stop_at = start + CapNs();
    std::atomic<bool> writer_done{false};
    for (size_t i = 0; i < readers.size(); ++i) {
      counters.push_back(std::make_unique<Counter>(nullptr));
      threads.emplace_back(
          [&, i] { errors[i] = Drain(*readers[i], *counters[i], total, o_.timeout, &abort, stop_at, &writer_done); });
    }
    bool ok = true;
    for (uint64_t k = 0; ok && k < total && (k % 1024 != 0 || NowNs() < stop_at); ++k) {
      ok = writer->Set("w2", static_cast<uint32_t>(k / o_.attributes), static_cast<uint32_t>(k % o_.attributes), NowNs());
    }
    ok = ok && writer->Flush();
    writer_done = true;
    if (!ok) abort = true;
    for (std::thread& t : threads) t.join();
    if (!ok) return Fail("w2", "writer: " + writer->Error());
    uint64_t last = start;
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!errors[i].empty()) return Fail("w2", errors[i]);
      last = std::max(last, counters[i]->last_ns);
    }
    writer->Close();
    uint64_t deliveries = 0;
    for (const auto& c : counters) deliveries += c->count;
    if (deliveries < total * readers.size()) Result("w2", "capped_at_deliveries", static_cast<double>(deliveries));
    Result("w2", "deliveries_per_s", static_cast<double>(deliveries) / (static_cast<double>(last - start) / 1e9));
    return true;
  }

 private:
  uint64_t CapNs() const { return static_cast<uint64_t>(o_.max_seconds * 1e9); }

  bool Fail(const char* workload, const std::string& why) {
    Failed(workload, why);
    return false;
  }
  const Options& o_;
  Peer& peer_;
  bool w1_done_ = false;
};

std::unique_ptr<Peer> MakePeer(const Options& o, std::string& error) {
  const bool chain = !o.reader_socket.empty() || !o.reader_host.empty();
  if (o.peer == "kova") {
    const std::string host = o.socket.empty() ? o.host : "";
    return chain ? NewKovaPeer(o.socket, host, o.port, o.reader_socket, o.reader_host, o.reader_port, o.reader_prefix)
                 : NewKovaPeer(o.socket, host, o.port, o.socket, host, o.port, "");
  }
  if (o.peer == "kova-wire") return NewKovaWirePeer(o.socket, o.socket.empty() ? o.host : "", o.port);
  if (o.peer == "raw") return NewRawPeer(o.raw_tcp, o.raw_mode == "bulk");
#ifdef KOVA_COMPARE_MQTT
  if (o.peer == "mqtt") return NewMqttPeer(o.host, o.port, chain ? o.reader_host : o.host, chain ? o.reader_port : o.port);
#endif
#ifdef KOVA_COMPARE_REDIS
  if (o.peer == "redis") return NewRedisPeer(o.host, o.port);
#endif
  error = "peer '" + o.peer + "' is not built in (needs its client library at build time)";
  return nullptr;
}

int Run(const Options& o) {
  std::string error;
  auto peer = MakePeer(o, error);
  if (!peer) {
    std::fprintf(stderr, "kova-compare: %s\n", error.c_str());
    return 2;
  }
  std::fprintf(stderr, "kova-compare: %s: %s\n", peer->Name().c_str(), o.workloads.c_str());
  Runner runner(o, *peer);
  bool ok = true;
  std::stringstream list(o.workloads);
  for (std::string w; std::getline(list, w, ',');) {
    if (w == "w1") ok &= runner.W1();
    else if (w == "w2") ok &= runner.W2();
    else if (w == "w3") ok &= runner.W3();
    else if (w == "w5") ok &= runner.W5();
    else if (w == "w6") ok &= runner.W6();
    else if (w == "w6r") ok &= runner.W6Resync();
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kova_compare

int main(int argc, char** argv) {
  kova_compare::Options o;
  CLI::App app{"kova-compare: the side-by-side workloads (W1-W5) against one peer; see bench/compare.sh",
               "kova-compare"};
  app.add_option("--peer", o.peer,
                 "kova, kova-wire (kova through a bare socket, no client library thread: the daemon's own "
                 "latency), mqtt, redis or raw")
      ->capture_default_str();
  app.add_option("--socket", o.socket, "kova: the daemon's Unix socket (else --host/--port)");
  app.add_option("--host", o.host, "Server address (loopback)")->capture_default_str();
  app.add_option("--port", o.port, "Server port");
  app.add_option("--reader-socket", o.reader_socket, "w6: readers connect to this kova socket");
  app.add_option("--reader-host", o.reader_host, "w6: readers connect to this host");
  app.add_option("--reader-port", o.reader_port, "w6: readers connect to this port");
  app.add_option("--reader-prefix", o.reader_prefix, "w6 with kova: path prefix of the data at the readers' daemon");
  app.add_option("--raw-mode", o.raw_mode, "raw: bulk or each (one write per message)")
      ->check(CLI::IsMember({"bulk", "each"}))
      ->capture_default_str();
  app.add_flag("--raw-tcp", o.raw_tcp, "raw: loopback TCP instead of a Unix socket pair");
  app.add_option("--server-pid", o.server_pid, "Server process whose RSS w4 measures");
  app.add_option("--workloads", o.workloads, "Comma-separated, run in this order: w5,w1,w4,w3,w2,w6,w6r")
      ->capture_default_str();
  app.add_option("--containers", o.containers, "w1: containers")->capture_default_str()->check(CLI::Range(1u, 1000000u));
  app.add_option("--attributes", o.attributes, "w1/w2: attributes per container")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--w2-updates", o.w2_updates, "w2: updates")->capture_default_str();
  app.add_option("--w2-readers", o.w2_readers, "w2: readers")->capture_default_str()->check(CLI::Range(1, 100));
  app.add_option("--w5-rate", o.w5_rate, "w5: updates per second")->capture_default_str()->check(CLI::Range(1.0, 1e6));
  app.add_option("--w5-seconds", o.w5_seconds, "w5: seconds")->capture_default_str()->check(CLI::Range(0.1, 600.0));
  app.add_option("--max-seconds", o.max_seconds, "w2/w6: stop reading after this long (the rate is over what arrived by then)")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 3600.0));
  app.add_option("--timeout", o.timeout, "Fail a workload whose reader receives nothing for this long")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 600.0));
  CLI11_PARSE(app, argc, argv);
  return kova_compare::Run(o);
}
