// Sampler of the machine's status.
#include "plugins/sysinfo/sampler.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace sysinfo {

namespace {

// Builds a flat list of entries by reading files below the proc root, passing their text to the
// parsers and turning the results into values, one group after another. Most figures stand alone,
// but CPU shares and network rates are differences from counters kept in last_cpu_ and last_net_,
// which each successful read replaces. Calls must therefore come in time order on one Sampler. A
// file that cannot be read, or is larger than the limit below, leaves out its own group or falls
// back to another source.
constexpr size_t kMaxFileBytes = 4 << 20;  // /proc files are small; a larger one is not what we expect

// An empty whole gives 0 rather than a division by zero; 1 of 3 gives 33.3.
double Percent(uint64 part, uint64 whole) {
  return whole == 0 ? 0.0 : RoundTenth(100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// Works by rounding ten times the value: 12.34 becomes 123.4, then 123, then 12.3.
double RoundTenth(double value) { return std::round(value * 10.0) / 10.0; }

// Trailing slashes are dropped because Read adds its own: "/proc/" becomes "/proc". A lone "/" is
// kept.
Sampler::Sampler(std::string proc_root, StatFs statfs) : proc_root_(std::move(proc_root)), statfs_(std::move(statfs)) {
  while (proc_root_.size() > 1 && proc_root_.back() == '/') proc_root_.pop_back();
  if (!statfs_) {
    statfs_ = [](const std::string& path, struct statvfs& out) { return ::statvfs(path.c_str(), &out) == 0; };
  }
}

bool Sampler::Read(const char* relative, std::string& text) const {
  std::ifstream in(proc_root_ + "/" + relative, std::ios::binary);
  if (!in) return false;
  text.clear();
  char buffer[8192];
  // The last block is usually short, which makes read() fail although bytes arrived; gcount()
  // keeps them. Reading until the end, not by file size, matters because /proc files usually
  // report a size of 0.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxFileBytes) return false;
  }
  return true;
}

std::vector<Entry> Sampler::Sample(double now_seconds) {
  std::vector<Entry> out;
  SampleSystem(out);
  SampleCpu(out);
  SampleMemory(out);
  SampleFileSystems(out);
  SampleNetwork(out, now_seconds);
  return out;
}

void Sampler::SampleSystem(std::vector<Entry>& out) const {
  std::string text;
  struct utsname uts {};
  // The uname values are only a fallback, so a configured proc root decides the host name and
  // kernel whenever its files can be read.
  const bool have_uts = ::uname(&uts) == 0;
  if (Read("sys/kernel/hostname", text) && !Trimmed(text).empty()) {
    out.push_back({"", "hostname", Trimmed(text)});
  } else if (have_uts) {
    out.push_back({"", "hostname", std::string(uts.nodename)});
  }
  std::string type, release;
  if (Read("sys/kernel/ostype", text)) type = Trimmed(text);
  if (Read("sys/kernel/osrelease", text)) release = Trimmed(text);
  // If either part is missing both are replaced, so that system name and release come from one
  // source.
  if ((type.empty() || release.empty()) && have_uts) {
    type = uts.sysname;
    release = uts.release;
  }
  if (!release.empty()) out.push_back({"", "kernel", type.empty() ? release : type + " " + release});
  if (Read("uptime", text)) {
    if (auto up = ParseUptime(text)) out.push_back({"", "uptime-seconds", static_cast<uint64>(*up)});
  }
  if (Read("loadavg", text)) {
    if (auto load = ParseLoadavg(text)) {
      out.push_back({"load", "1min", load->one});
      out.push_back({"load", "5min", load->five});
      out.push_back({"load", "15min", load->fifteen});
    }
  }
}

void Sampler::SampleCpu(std::vector<Entry>& out) {
  std::string text;
  // Returning here keeps the old counters, so the next successful sample covers the whole time
  // since the last good one.
  if (!Read("stat", text)) return;
  const std::vector<CpuTimes> now = ParseStat(text);
  uint64 count = 0;
  // The comparison adds 1 for each line other than the total, which gives the number of CPUs.
  for (const CpuTimes& t : now) count += t.name != "cpu";
  if (count > 0) out.push_back({"cpu", "count", count});
  std::map<std::string, CpuTimes> next;
  for (const CpuTimes& t : now) {
    auto last = last_cpu_.find(t.name);
    // The counters are unsigned, so these checks must come before the subtractions, which would
    // otherwise wrap to huge values. Time under nice is counted as user. For example, a total
    // going from 1000 to 1200 while busy goes from 300 to 350 gives busy = 50 / 200 = 25.0.
    if (last != last_cpu_.end() && t.Total() >= last->second.Total()) {
      const CpuTimes& l = last->second;
      const uint64 total = t.Total() - l.Total();
      // A counter that went back (a CPU taken offline and on again) gives no
      // figure for this interval.
      if (total > 0 && t.Busy() >= l.Busy() && t.user + t.nice >= l.user + l.nice && t.system >= l.system &&
          t.idle >= l.idle && t.iowait >= l.iowait) {
        const std::string path = t.name == "cpu" ? "cpu" : "cpu." + t.name;
        out.push_back({path, "busy", Percent(t.Busy() - l.Busy(), total)});
        out.push_back({path, "user", Percent(t.user + t.nice - l.user - l.nice, total)});
        out.push_back({path, "system", Percent(t.system - l.system, total)});
        out.push_back({path, "iowait", Percent(t.iowait - l.iowait, total)});
        out.push_back({path, "idle", Percent(t.idle - l.idle, total)});
      }
    }
    // Stored even when no figure was given, so a counter that went back becomes the new starting
    // point. CPUs no longer listed are forgotten by the swap.
    next[t.name] = t;
  }
  last_cpu_.swap(next);
}

void Sampler::SampleMemory(std::vector<Entry>& out) const {
  std::string text;
  if (!Read("meminfo", text)) return;
  const auto mem = ParseMeminfo(text);
  const auto get = [&](const char* key, uint64& value) {
    auto it = mem.find(key);
    if (it == mem.end()) return false;
    value = it->second;
    return true;
  };
  uint64 total = 0, free = 0, available = 0, buffers = 0, cached = 0;
  if (get("MemTotal", total)) {
    out.push_back({"memory", "total", total});
    if (get("MemFree", free)) out.push_back({"memory", "free", free});
    // Without MemAvailable the free memory stands in for it, and used memory then includes buffers
    // and caches.
    if (!get("MemAvailable", available)) available = free;
    out.push_back({"memory", "available", available});
    if (get("Buffers", buffers)) out.push_back({"memory", "buffers", buffers});
    if (get("Cached", cached)) out.push_back({"memory", "cached", cached});
    // Held at 0, since an unsigned subtraction would wrap if more were available than the total.
    const uint64 used = total > available ? total - available : 0;
    out.push_back({"memory", "used", used});
    out.push_back({"memory", "used-percent", Percent(used, total)});
  }
  uint64 swap_total = 0, swap_free = 0;
  if (get("SwapTotal", swap_total) && get("SwapFree", swap_free)) {
    out.push_back({"swap", "total", swap_total});
    out.push_back({"swap", "free", swap_free});
    out.push_back({"swap", "used", swap_total > swap_free ? swap_total - swap_free : 0});
  }
}

void Sampler::SampleFileSystems(std::vector<Entry>& out) const {
  std::string text;
  if (!Read("self/mountinfo", text)) return;
  std::set<std::string> devices;
  std::set<std::string> names;
  for (const Mount& m : ParseMountinfo(text)) {
    // A bind mount of a part of a file system, or the same file system
    // mounted again, shows figures already shown.
    if (IsPseudoFileSystem(m.type) || m.root != "/" || !devices.insert(m.device).second) continue;
    struct statvfs st {};
    // File systems that report no blocks have no capacity to show.
    if (!statfs_(m.mount_point, st) || st.f_blocks == 0) continue;
    std::string path = std::string(kFileSystems) + "." + SegmentName(m.mount_point);
    // Two mount points can end up with the same segment name; the first one keeps it, so their
    // values do not mix in one container.
    if (!names.insert(path).second) continue;
    // statvfs counts blocks in units of f_frsize; f_bsize serves only when that is 0.
    const uint64 unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    const uint64 size = static_cast<uint64>(st.f_blocks) * unit;
    const uint64 free = static_cast<uint64>(st.f_bfree) * unit;
    const uint64 available = static_cast<uint64>(st.f_bavail) * unit;
    // Blocks reserved for privileged users are in free but not in available. With size 100, free
    // 30 and available 25, used is 70 and the percentage below is 70 / 95 = 73.7.
    const uint64 used = size > free ? size - free : 0;
    out.push_back({path, "mount", m.mount_point});
    out.push_back({path, "device", m.source});
    out.push_back({path, "type", m.type});
    out.push_back({path, "size", size});
    out.push_back({path, "free", free});
    out.push_back({path, "available", available});
    out.push_back({path, "used", used});
    // As df counts it: of what non-privileged users can have.
    out.push_back({path, "used-percent", Percent(used, used + available)});
    out.push_back({path, "inodes", static_cast<uint64>(st.f_files)});
    out.push_back({path, "inodes-free", static_cast<uint64>(st.f_ffree)});
  }
}

void Sampler::SampleNetwork(std::vector<Entry>& out, double now_seconds) {
  std::string text;
  if (!Read("net/dev", text)) return;
  // A negative last time means there was no earlier sample; elapsed is then 0, which turns the
  // rates off.
  const double elapsed = last_net_time_ >= 0 ? now_seconds - last_net_time_ : 0;
  std::map<std::string, NetCounters> next;
  std::set<std::string> names;
  for (NetCounters& c : ParseNetDev(text)) {
    std::string path = std::string(kInterfaces) + "." + SegmentName(c.name);
    if (!names.insert(path).second) continue;
    out.push_back({path, "name", c.name});
    out.push_back({path, "rx-bytes", c.rx_bytes});
    out.push_back({path, "tx-bytes", c.tx_bytes});
    out.push_back({path, "rx-packets", c.rx_packets});
    out.push_back({path, "tx-packets", c.tx_packets});
    out.push_back({path, "rx-errors", c.rx_errors});
    out.push_back({path, "tx-errors", c.tx_errors});
    out.push_back({path, "rx-drops", c.rx_drops});
    out.push_back({path, "tx-drops", c.tx_drops});
    auto last = last_net_.find(c.name);
    // If time did not advance or a byte counter went back, as after an interface is recreated,
    // only the totals are given. From 1000 to 6000 bytes in 5 seconds is 1000.0 per second.
    if (last != last_net_.end() && elapsed > 0 && c.rx_bytes >= last->second.rx_bytes &&
        c.tx_bytes >= last->second.tx_bytes) {
      out.push_back({path, "rx-bytes-per-second",
                     RoundTenth(static_cast<double>(c.rx_bytes - last->second.rx_bytes) / elapsed)});
      out.push_back({path, "tx-bytes-per-second",
                     RoundTenth(static_cast<double>(c.tx_bytes - last->second.tx_bytes) / elapsed)});
    }
    // The key is copied first because `c` itself is moved into the map.
    std::string key = c.name;
    next.emplace(std::move(key), std::move(c));
  }
  // The counters and their time must change together, or the next rate would divide by the wrong
  // interval.
  last_net_.swap(next);
  last_net_time_ = now_seconds;
}

}  // namespace sysinfo
