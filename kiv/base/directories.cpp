// The directories the host sets from its command line: configuration, run
// (local sockets) and data (string and message tables).
#include <mutex>
#include <string>

#include "kiv/base/product.h"
#include "system/kiv_config.h"
#include "system/kiv_daemon.h"

namespace {

struct Directories {
  std::mutex mutex;
  std::string config = std::string("/etc/") + kiv::kProductName;
  std::string run = std::string("/run/") + kiv::kProductName;
  std::string data = std::string("/usr/share/") + kiv::kProductName;
};

Directories& dirs() {
  static Directories* d = new Directories;
  return *d;
}

void SetDir(std::string Directories::*member, const char* dir) {
  Directories& d = dirs();
  std::lock_guard<std::mutex> lock(d.mutex);
  d.*member = dir == nullptr ? std::string() : std::string(dir);
  while ((d.*member).size() > 1 && (d.*member).back() == '/') (d.*member).pop_back();
}

// The returned pointer stays valid until the directory is set again, which
// only the host does, before any reader runs.
const char* GetDir(std::string Directories::*member) {
  Directories& d = dirs();
  std::lock_guard<std::mutex> lock(d.mutex);
  return (d.*member).c_str();
}

}  // namespace

void kivSetConfigDirectory(const char* dir) { SetDir(&Directories::config, dir); }
const char* kivGetConfigDirectory() { return GetDir(&Directories::config); }
void kivSetRunDirectory(const char* dir) { SetDir(&Directories::run, dir); }
const char* kivGetRunDirectory() { return GetDir(&Directories::run); }
void kivSetDataDirectory(const char* dir) { SetDir(&Directories::data, dir); }
const char* kivGetDataDirectory() { return GetDir(&Directories::data); }
