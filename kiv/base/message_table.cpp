// String and message tables loaded from the data directory.
#include "kiv/base/message_table.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <unistd.h>
#include <mutex>
#include <unordered_map>

#include <toml++/toml.h>

#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"

namespace kiv {
namespace {

struct Tables {
  std::mutex mutex;
  std::map<std::string, std::unordered_map<uint32, std::string>> loaded;
};

Tables& tables() {
  static Tables* t = new Tables;
  return *t;
}

std::unordered_map<uint32, std::string> Load(const std::string& path) {
  std::unordered_map<uint32, std::string> entries;
  toml::table root;
  try {
    root = toml::parse_file(path);
  } catch (const toml::parse_error& e) {
    // A missing table is normal (errors keep their codes); a broken one is not.
    if (::access(path.c_str(), F_OK) == 0) {
      static const uint32 code = kivDebugAllocateCode("kiv.tables");
      kivDebug(code, "WARNING: cannot load table %s: %s", path.c_str(), std::string(e.description()).c_str());
    }
    return entries;
  }
  for (auto&& [key, value] : root) {
    const std::string k(key.str());
    char* end = nullptr;
    const unsigned long id = std::strtoul(k.c_str(), &end, 10);
    if (end == k.c_str() || *end != '\0' || id > UINT32_MAX) continue;
    if (auto text = value.template value<std::string>()) entries.emplace(static_cast<uint32>(id), *text);
  }
  return entries;
}

}  // namespace

bool LookupTableEntry(const char* kind, const char* table, uint32 id, std::string& out) {
  if (kind == nullptr || table == nullptr) return false;
  // Table names come from code, never from a peer; still refuse anything that
  // could leave the data directory.
  for (const char* p = table; *p; ++p) {
    const char c = *p;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  const std::string key = std::string(kind) + "/" + table;
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.loaded.find(key);
  if (it == t.loaded.end()) {
    const std::string path = std::string(kivGetDataDirectory()) + "/" + key + ".toml";
    it = t.loaded.emplace(key, Load(path)).first;
  }
  auto entry = it->second.find(id);
  if (entry == it->second.end()) return false;
  out = entry->second;
  return true;
}

void TEST_ResetTables() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.loaded.clear();
}

}  // namespace kiv
