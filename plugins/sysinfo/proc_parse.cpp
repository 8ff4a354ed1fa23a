// Parsers of /proc files.
#include "plugins/sysinfo/proc_parse.h"

#include <charconv>
#include <cstdlib>
#include <set>

namespace sysinfo {

namespace {

// Splits `text` into lines without copying.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  // A last line without a newline is still passed on, because substr with npos takes the rest. A
  // newline at the very end gives no extra empty line, but blank lines in between arrive as empty
  // views.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    each(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Fields separated by blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  // The fields are views into `line`, so they are valid only as long as the caller's text. Runs of
  // blanks count as one separator, and a blank line gives no fields.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Accepts only a string that is a number from end to end: "12kB", "-1" and a value beyond 64 bits
// all return false. `out` may already hold the leading digits by then, so callers must drop it on
// false.
bool ToU64(std::string_view s, uint64& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool ToDouble(std::string_view s, double& out) {
  if (s.empty() || s.size() > 64) return false;
  // strtod needs a terminated string, which a view does not promise, hence the copy; the length
  // limit above keeps it small.
  const std::string copy(s);
  char* end = nullptr;
  out = std::strtod(copy.c_str(), &end);
  return end == copy.c_str() + copy.size();
}

// Decodes the \ooo escapes mountinfo uses for blanks and backslashes.
std::string Unescape(std::string_view s) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // All three octal digits must be there, otherwise the backslash is copied as it stands. For
    // example "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::vector<CpuTimes> ParseStat(std::string_view text) {
  std::vector<CpuTimes> out;
  ForEachLine(text, [&](std::string_view line) {
    if (line.substr(0, 3) != "cpu") return;
    const auto f = Fields(line);
    // The name and the first four counters are the least a line must have. The suffix check below
    // then keeps "cpu" and "cpu12" but drops a name such as "cpufreq".
    if (f.size() < 5) return;
    const std::string_view suffix = f[0].substr(3);
    for (char c : suffix) {
      if (c < '0' || c > '9') return;
    }
    CpuTimes t;
    t.name = std::string(f[0]);
    // The slots stand in the column order of /proc/stat, so their order must not change. Missing
    // trailing columns stay 0, while one that is not a number drops the whole line. Columns after
    // the eighth are ignored; the guest times there are already part of user and nice.
    uint64* slots[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
    for (size_t i = 0; i < 8; ++i) {
      if (i + 1 >= f.size()) break;  // older kernels have fewer columns
      if (!ToU64(f[i + 1], *slots[i])) return;
    }
    out.push_back(std::move(t));
  });
  return out;
}

// A line "MemTotal: 16 kB" is stored as 16384 under "MemTotal". A unit other than kB, or a value
// that would overflow when multiplied, leaves the line out; if a key comes twice, the later value
// wins.
std::map<std::string, uint64> ParseMeminfo(std::string_view text) {
  std::map<std::string, uint64> out;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return;
    const auto f = Fields(line.substr(colon + 1));
    uint64 value = 0;
    if (f.empty() || !ToU64(f[0], value)) return;
    if (f.size() >= 2) {
      if (f[1] != "kB") return;
      if (value > UINT64_MAX / 1024) return;
      value *= 1024;
    }
    out[std::string(line.substr(0, colon))] = value;
  });
  return out;
}

std::optional<LoadAverages> ParseLoadavg(std::string_view text) {
  const auto f = Fields(text.substr(0, text.find('\n')));
  LoadAverages l;
  // All three averages must parse, so the caller gets a full set or nothing.
  if (f.size() < 3 || !ToDouble(f[0], l.one) || !ToDouble(f[1], l.five) || !ToDouble(f[2], l.fifteen)) {
    return std::nullopt;
  }
  return l;
}

std::optional<double> ParseUptime(std::string_view text) {
  const auto f = Fields(text.substr(0, text.find('\n')));
  double seconds = 0;
  if (f.empty() || !ToDouble(f[0], seconds) || seconds < 0) return std::nullopt;
  return seconds;
}

std::vector<NetCounters> ParseNetDev(std::string_view text) {
  std::vector<NetCounters> out;
  ForEachLine(text, [&](std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto name = Fields(line.substr(0, colon));
    if (name.size() != 1) return;  // the two header lines have no colon or several words
    // Splitting after the colon, not the whole line, also handles a first counter that touches the
    // colon, as in "eth0:123".
    const auto f = Fields(line.substr(colon + 1));
    if (f.size() < 16) return;
    NetCounters c;
    c.name = std::string(name[0]);
    uint64* slots[] = {&c.rx_bytes, &c.rx_packets, &c.rx_errors, &c.rx_drops};
    for (size_t i = 0; i < 4; ++i) {
      if (!ToU64(f[i], *slots[i])) return;
    }
    // The eight receive columns come first, so transmit starts at index 8; only the first four
    // columns of each half are kept.
    uint64* tx[] = {&c.tx_bytes, &c.tx_packets, &c.tx_errors, &c.tx_drops};
    for (size_t i = 0; i < 4; ++i) {
      if (!ToU64(f[8 + i], *tx[i])) return;
    }
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<Mount> ParseMountinfo(std::string_view text) {
  std::vector<Mount> out;
  ForEachLine(text, [&](std::string_view line) {
    const auto f = Fields(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 10) return;
    // The number of optional fields varies, so the "-" is searched for from index 6. With none of
    // them it is at 6 and the type at 7; with two it is at 8 and the type at 9. A line that ends
    // before the source is dropped.
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) return;
    if (f[2].find(':') == std::string_view::npos) return;
    Mount m;
    m.device = std::string(f[2]);
    m.root = Unescape(f[3]);
    m.mount_point = Unescape(f[4]);
    m.type = std::string(f[dash + 1]);
    m.source = Unescape(f[dash + 2]);
    if (m.mount_point.empty() || m.mount_point[0] != '/') return;
    out.push_back(std::move(m));
  });
  return out;
}

bool IsPseudoFileSystem(std::string_view type) {
  // The match is exact, so a FUSE type not listed here counts as a real file system. The views
  // point to string literals, which live as long as the program.
  static const std::set<std::string_view> kPseudo = {
      "autofs",  "binfmt_misc", "bpf",       "cgroup",  "cgroup2",   "configfs", "debugfs",  "devpts",
      "devtmpfs", "efivarfs",   "fusectl",   "hugetlbfs", "mqueue",  "nsfs",     "proc",     "pstore",
      "ramfs",   "rpc_pipefs",  "securityfs", "selinuxfs", "squashfs", "sysfs",   "tmpfs",    "tracefs",
      "fuse.gvfsd-fuse", "fuse.portal"};
  return kPseudo.count(type) != 0;
}

std::string SegmentName(std::string_view name) {
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  // Nothing is left of "/" once its leading slashes are gone. Different names can give the same
  // segment ("/a.b" and "/a_b" both give "a_b"), so callers must deal with duplicates.
  if (name.empty()) return "root";
  std::string out(name);
  for (char& c : out) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return out;
}

}  // namespace sysinfo
