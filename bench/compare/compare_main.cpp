// kova-compare: the workloads of the side-by-side comparison, run against
// one peer (kova over its Unix socket or TCP, an MQTT broker, a key-value
// store, or raw loopback sockets). Prints one "RESULT workload metric value"
// line per figure (or "RESULT workload FAILED reason") for bench/compare.sh
// to gather; progress goes to standard error.
//
//   w5  latency p50/p99/p99.9 at a steady rate, 1 writer and 1 reader
//   w1  1 reader connected first, then 1 writer: updates/s at the reader
//   w4  (with w1 and --server-pid) server RSS growth per stored attribute
//       once the writer (and reader) of w1 have disconnected
//   w3  after w1: a new reader receives the whole state
//   w2  1 writer and 10 readers: deliveries/s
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

// Polls the RSS until it has held within 256 KiB for a second (at most
// 20 s): the server may still be freeing what the writer left behind.
uint64_t SettledRss(pid_t pid) {
  uint64_t last = RssBytes(pid);
  const uint64_t deadline = NowNs() + 20'000'000'000ull;
  uint64_t stable_since = NowNs();
  while (NowNs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const uint64_t now = RssBytes(pid);
    const uint64_t diff = now > last ? now - last : last - now;
    if (diff > 256 * 1024) {
      stable_since = NowNs();
      last = now;
    } else if (NowNs() - stable_since >= 1'000'000'000ull) {
      return now;
    }
  }
  return RssBytes(pid);
}

// Counts what a reader delivers and, when asked, the latency of each
// delivery: from the value when it carries one, else from the send time of
// the write with the same sequence number.
class Counter final : public UpdateSink {
 public:
  Counter(const std::vector<std::atomic<uint64_t>>* send_times) : send_times_(send_times) {}
  void Update(bool has_value, uint64_t value) override {
    const uint64_t now = NowNs();
    if (measure_latency) {
      uint64_t sent = value;
      if (!has_value) sent = count < send_times_->size() ? (*send_times_)[count].load(std::memory_order_acquire) : now;
      latency.Add(now > sent ? now - sent : 0);
    }
    ++count;
    last_ns = now;
  }
  bool measure_latency = false;
  uint64_t count = 0;
  uint64_t last_ns = 0;
  Histogram latency;

 private:
  const std::vector<std::atomic<uint64_t>>* send_times_;
};

// Reads until `expected` updates arrived, the reader fails, or nothing
// arrives for `timeout_s`. Empty string on success, else why not.
std::string Drain(Reader& reader, Counter& counter, uint64_t expected, double timeout_s,
                  const std::atomic<bool>* abort = nullptr) {
  uint64_t idle_since = NowNs();
  while (counter.count < expected) {
    if (abort != nullptr && abort->load(std::memory_order_relaxed)) return "aborted";
    const int64_t got = reader.Poll(100, counter);
    if (got < 0) return "reader failed after " + std::to_string(counter.count) + ": " + reader.Error();
    if (got > 0) {
      idle_since = NowNs();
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

  // W1, then W4 (the same data, measured once its writer has gone).
  bool W1() {
    const uint64_t total = uint64_t{o_.containers} * o_.attributes;
    const uint64_t rss_before = o_.server_pid > 0 ? RssBytes(o_.server_pid) : 0;
    std::string error;
    auto reader = peer_.NewReader("w1", false, error);
    auto writer = reader ? peer_.NewWriter(error) : nullptr;
    if (!writer) return Fail("w1", error);
    Counter counter(nullptr);
    std::string read_error;
    std::atomic<bool> abort{false};
    std::thread t([&] { read_error = Drain(*reader, counter, total, o_.timeout, &abort); });
    const uint64_t start = NowNs();
    bool ok = true;
    for (uint32_t c = 0; ok && c < o_.containers; ++c) {
      for (uint32_t a = 0; ok && a < o_.attributes; ++a) ok = writer->Set("w1", c, a, NowNs());
    }
    ok = ok && writer->Flush();
    const uint64_t sent_ns = NowNs();
    if (!ok) abort = true;
    t.join();
    if (!ok) return Fail("w1", "writer: " + writer->Error());
    if (!read_error.empty()) return Fail("w1", read_error);
    const double seconds = static_cast<double>(counter.last_ns - start) / 1e9;
    Result("w1", "updates_per_s", static_cast<double>(total) / seconds);
    Result("w1", "writer_s", static_cast<double>(sent_ns - start) / 1e9);
    writer->Close();
    writer.reset();
    reader.reset();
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
    for (size_t i = 0; i < readers.size(); ++i) {
      counters.push_back(std::make_unique<Counter>(nullptr));
      threads.emplace_back([&, i] { errors[i] = Drain(*readers[i], *counters[i], total, o_.timeout, &abort); });
    }
    const uint64_t start = NowNs();
    bool ok = true;
    for (uint64_t k = 0; ok && k < total; ++k) {
      ok = writer->Set("w2", static_cast<uint32_t>(k / o_.attributes), static_cast<uint32_t>(k % o_.attributes), NowNs());
    }
    ok = ok && writer->Flush();
    if (!ok) abort = true;
    for (std::thread& t : threads) t.join();
    if (!ok) return Fail("w2", "writer: " + writer->Error());
    uint64_t last = start;
    for (size_t i = 0; i < readers.size(); ++i) {
      if (!errors[i].empty()) return Fail("w2", errors[i]);
      last = std::max(last, counters[i]->last_ns);
    }
    writer->Close();
    Result("w2", "deliveries_per_s", static_cast<double>(total * readers.size()) / (static_cast<double>(last - start) / 1e9));
    return true;
  }

 private:
  bool Fail(const char* workload, const std::string& why) {
    Failed(workload, why);
    return false;
  }
  const Options& o_;
  Peer& peer_;
  bool w1_done_ = false;
};

std::unique_ptr<Peer> MakePeer(const Options& o, std::string& error) {
  if (o.peer == "kova") return NewKovaPeer(o.socket, o.socket.empty() ? o.host : "", o.port);
  if (o.peer == "raw") return NewRawPeer(o.raw_tcp, o.raw_mode == "bulk");
#ifdef KOVA_COMPARE_MQTT
  if (o.peer == "mqtt") return NewMqttPeer(o.host, o.port);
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
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace kova_compare

int main(int argc, char** argv) {
  kova_compare::Options o;
  CLI::App app{"kova-compare: the side-by-side workloads (W1-W5) against one peer; see bench/compare.sh",
               "kova-compare"};
  app.add_option("--peer", o.peer, "kova, mqtt, redis or raw")->capture_default_str();
  app.add_option("--socket", o.socket, "kova: the daemon's Unix socket (else --host/--port)");
  app.add_option("--host", o.host, "Server address (loopback)")->capture_default_str();
  app.add_option("--port", o.port, "Server port");
  app.add_option("--raw-mode", o.raw_mode, "raw: bulk or each (one write per message)")
      ->check(CLI::IsMember({"bulk", "each"}))
      ->capture_default_str();
  app.add_flag("--raw-tcp", o.raw_tcp, "raw: loopback TCP instead of a Unix socket pair");
  app.add_option("--server-pid", o.server_pid, "Server process whose RSS w4 measures");
  app.add_option("--workloads", o.workloads, "Comma-separated, run in this order: w5,w1,w4,w3,w2")
      ->capture_default_str();
  app.add_option("--containers", o.containers, "w1: containers")->capture_default_str()->check(CLI::Range(1u, 1000000u));
  app.add_option("--attributes", o.attributes, "w1/w2: attributes per container")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000u));
  app.add_option("--w2-updates", o.w2_updates, "w2: updates")->capture_default_str();
  app.add_option("--w2-readers", o.w2_readers, "w2: readers")->capture_default_str()->check(CLI::Range(1, 100));
  app.add_option("--w5-rate", o.w5_rate, "w5: updates per second")->capture_default_str()->check(CLI::Range(1.0, 1e6));
  app.add_option("--w5-seconds", o.w5_seconds, "w5: seconds")->capture_default_str()->check(CLI::Range(0.1, 600.0));
  app.add_option("--timeout", o.timeout, "Fail a workload whose reader receives nothing for this long")
      ->capture_default_str()
      ->check(CLI::Range(1.0, 600.0));
  CLI11_PARSE(app, argc, argv);
  return kova_compare::Run(o);
}
