// Sampler: reads the machine's status from /proc (under a configurable root)
// and statvfs, and returns it as a list of attribute values relative to the
// agent's container. CPU use and network rates are computed over the time
// since the previous sample, so the first sample has none.
//
// Not thread-safe: one sampler is used by one thread at a time (the agent's
// timer callback).
#pragma once

#include <sys/statvfs.h>

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "plugins/sysinfo/proc_parse.h"

namespace sysinfo {

using Value = std::variant<uint64, double, std::string>;

struct Entry {
  std::string path;  // relative to the agent's container; empty for the container itself
  std::string name;
  Value value;
};

// Containers whose children come and go with the machine (one per file
// system, one per network interface).
inline constexpr const char* kFileSystems = "fs";
inline constexpr const char* kInterfaces = "net";

class Sampler {
 public:
  using StatFs = std::function<bool(const std::string& path, struct statvfs& out)>;

  // `proc_root` is where /proc is mounted; `statfs` asks a file system for
  // its figures (statvfs unless a test gives another).
  explicit Sampler(std::string proc_root, StatFs statfs = nullptr);

  // One sample at `now_seconds` on a monotonic clock. A file that is missing
  // or does not parse leaves its values out.
  std::vector<Entry> Sample(double now_seconds);

 private:
  bool Read(const char* relative, std::string& text) const;
  void SampleSystem(std::vector<Entry>& out) const;
  void SampleCpu(std::vector<Entry>& out);
  void SampleMemory(std::vector<Entry>& out) const;
  void SampleFileSystems(std::vector<Entry>& out) const;
  void SampleNetwork(std::vector<Entry>& out, double now_seconds);

  std::string proc_root_;
  StatFs statfs_;
  std::map<std::string, CpuTimes> last_cpu_;
  std::map<std::string, NetCounters> last_net_;
  double last_net_time_ = -1;
};

// Rounds to one decimal, so that values that moved by noise only are not
// written again.
double RoundTenth(double value);

}  // namespace sysinfo
