// Whether a systemd unit is installed, found by looking for its unit file in
// the unit directories. The name is checked against the characters a unit
// name may hold before it is put into any path, and no program is run.
#include <sys/stat.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"

namespace {

constexpr size_t kMaxUnitName = 255;

constexpr std::array<std::string_view, 11> kUnitSuffixes = {
    "service", "socket", "device", "mount", "automount", "swap", "target", "path", "timer", "slice", "scope"};

// The directories systemd loads units from, most specific first.
std::vector<std::string> DefaultDirectories() {
  return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system", "/lib/systemd/system",
          "/usr/lib/systemd/system"};
}

struct Directories {
  std::mutex mutex;
  std::vector<std::string> dirs = DefaultDirectories();
};

Directories& UnitDirectories() {
  static Directories* d = new Directories;
  return *d;
}

bool IsUnitNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
         c == '.' || c == '@' || c == '-';
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUnitName || name.front() == '.') return false;
  for (char c : name) {
    if (!IsUnitNameChar(c)) return false;
  }
  return true;
}

bool HasUnitSuffix(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view suffix = name.substr(dot + 1);
  for (std::string_view s : kUnitSuffixes) {
    if (suffix == s) return true;
  }
  return false;
}

// "getty@tty1.service" is provided by the template "getty@.service".
std::string TemplateOf(const std::string& unit) {
  const size_t at = unit.find('@');
  const size_t dot = unit.rfind('.');
  if (at == std::string::npos || dot == std::string::npos || dot <= at + 1) return std::string();
  return unit.substr(0, at + 1) + unit.substr(dot);
}

bool Present(const std::string& path) {
  struct stat st;
  // A link counts (an enabled or masked unit is a link), even a dangling one.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool kivServiceExists(const char* name, bool& exists) {
  static const uint32 trace = kivDebugAllocateCode("kiv.services");
  exists = false;
  if (name == nullptr || !IsValidName(name)) {
    kivDebug(trace, "WARNING: '%s' is not a valid unit name", name == nullptr ? "(null)" : name);
    return false;
  }
  try {
    std::string unit(name);
    if (!HasUnitSuffix(unit)) unit += ".service";
    if (unit.size() > kMaxUnitName) {
      kivDebug(trace, "WARNING: '%s' is not a valid unit name", name);
      return false;
    }
    const std::string templ = TemplateOf(unit);
    std::vector<std::string> dirs;
    {
      Directories& d = UnitDirectories();
      std::lock_guard<std::mutex> lock(d.mutex);
      dirs = d.dirs;
    }
    for (const std::string& dir : dirs) {
      if (Present(dir + "/" + unit) || (!templ.empty() && Present(dir + "/" + templ))) {
        exists = true;
        break;
      }
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TEST_kivSetServiceDirectories(const kivStringArray* dirs) {
  Directories& d = UnitDirectories();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (dirs == nullptr) {
    d.dirs = DefaultDirectories();
    return;
  }
  d.dirs.clear();
  for (const kivString& dir : *dirs) d.dirs.push_back(dir.str());
}
