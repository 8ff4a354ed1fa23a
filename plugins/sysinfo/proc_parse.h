// Parsers of the /proc files the machine-status agent reads. Each takes the
// file's text and returns what it could make of it: a line that does not
// parse is left out, never guessed at, and no input makes a parser fail.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system/kiv_types.h"

namespace sysinfo {

// Jiffies of one line of /proc/stat ("cpu" or "cpuN").
struct CpuTimes {
  std::string name;  // "cpu" for the total
  uint64 user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64 Busy() const { return user + nice + system + irq + softirq + steal; }
  uint64 Total() const { return Busy() + idle + iowait; }
};
std::vector<CpuTimes> ParseStat(std::string_view text);

// /proc/meminfo: key -> bytes (the file's kB values times 1024; values
// without a unit as they stand).
std::map<std::string, uint64> ParseMeminfo(std::string_view text);

struct LoadAverages {
  double one = 0, five = 0, fifteen = 0;
};
std::optional<LoadAverages> ParseLoadavg(std::string_view text);

// Seconds since boot, the first field of /proc/uptime.
std::optional<double> ParseUptime(std::string_view text);

struct NetCounters {
  std::string name;
  uint64 rx_bytes = 0, rx_packets = 0, rx_errors = 0, rx_drops = 0;
  uint64 tx_bytes = 0, tx_packets = 0, tx_errors = 0, tx_drops = 0;
};
std::vector<NetCounters> ParseNetDev(std::string_view text);

// One line of /proc/self/mountinfo, with the octal escapes of its paths
// decoded.
struct Mount {
  std::string device;  // major:minor
  std::string root;    // the part of the file system mounted here ("/" for all of it)
  std::string mount_point;
  std::string type;
  std::string source;
};
std::vector<Mount> ParseMountinfo(std::string_view text);

// File-system types that hold no stored data of their own (kernel
// interfaces, memory-backed and control file systems).
bool IsPseudoFileSystem(std::string_view type);

// A path segment made from a name the machine chose (an interface, a mount
// point): full stops, which separate path segments, and characters outside
// [A-Za-z0-9_-] become '_'. "/" becomes "root"; "/var/log" "var_log".
std::string SegmentName(std::string_view name);

}  // namespace sysinfo
