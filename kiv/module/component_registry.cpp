// The registry of components and classes.
#include "kiv/module/component_registry.h"

#include <cstring>
#include <mutex>

#include "system/kiv_debug.h"

namespace kiv {

namespace {

// A record with more components than this is taken for garbage rather than
// read past whatever array it points to.
constexpr uint32 kMaxComponentsPerModule = 4096;
// Counted in bytes without the terminator, and inclusive: a name of 255 bytes passes, one of 256
// is refused.
constexpr size_t kMaxNameLength = 255;

// The null test has to come first, since the other two read through the pointer. Only presence and
// length are checked, not which characters occur.
bool IsName(const char* text) {
  if (text == nullptr || text[0] == '\0') return false;
  return std::strlen(text) <= kMaxNameLength;
}

}  // namespace

uint32 ModuleTraceCode() {
  // A function-local static, so the code is allocated once, on the first call, even when that call
  // comes from a static initialiser.
  static const uint32 code = kivDebugAllocateCode("kiv.modules");
  return code;
}

// The result speaks for the record, not its components. If the second of three repeats the first
// one's id, the trace says 2 of 3 and the result is still true.
bool ComponentRegistry::AddModule(const kiv_module_entry& entry, const char* origin) {
  const uint32 trace = ModuleTraceCode();
  if (origin == nullptr) origin = "built-in";
  if (entry.abi_version != KIV_MODULE_ABI_VERSION) {
    kivDebug(trace, "WARNING: module %s: ABI version %u, expected %u; skipped", origin, entry.abi_version,
             KIV_MODULE_ABI_VERSION);
    return false;
  }
  if (!IsName(entry.module_name)) {
    kivDebug(trace, "WARNING: module %s: the record has no valid module name; skipped", origin);
    return false;
  }
  // A count of zero with a null array is well formed: such a module is registered by name alone.
  if (entry.component_count > kMaxComponentsPerModule ||
      (entry.component_count != 0 && entry.components == nullptr)) {
    kivDebug(trace, "WARNING: module %s (%s): malformed component list (%u components); skipped", origin,
             entry.module_name, entry.component_count);
    return false;
  }

  std::unique_lock lock(mutex_);
  if (modules_.count(std::string_view(entry.module_name)) != 0) {
    kivDebug(trace, "WARNING: module %s: a module named '%s' is registered already; skipped", origin,
             entry.module_name);
    return false;
  }
  modules_.emplace(entry.module_name);
  // Counted before any factory is stored and even if every component is then skipped, so
  // ModuleLoader can close a shared object when the number has not moved.
  ++generation_;

  uint32 added = 0;
  for (uint32 i = 0; i < entry.component_count; ++i) {
    const kiv_component_entry& c = entry.components[i];
    if (!IsName(c.cid) || c.create == nullptr) {
      kivDebug(trace, "WARNING: module %s (%s): component %u has no id or no factory; skipped", origin,
               entry.module_name, i);
      continue;
    }
    // Earlier components of this same record are in the table by now, so a repeat within one
    // module is caught too. The first registration wins.
    auto existing = components_.find(std::string_view(c.cid));
    if (existing != components_.end()) {
      kivDebug(trace, "WARNING: module %s (%s): duplicate component id '%s' (registered by module '%s'); skipped",
               origin, entry.module_name, c.cid, existing->second.module.c_str());
      continue;
    }
    // A null class name means the component is reachable by id only, and its name is ignored. An
    // empty class name is not null and gets the component skipped.
    const bool listed = c.class_name != nullptr;
    if (listed) {
      if (!IsName(c.class_name) || !IsName(c.name)) {
        kivDebug(trace, "WARNING: module %s (%s): component '%s' has an invalid class or name; skipped", origin,
                 entry.module_name, c.cid);
        continue;
      }
      auto cls = classes_.find(std::string_view(c.class_name));
      if (cls != classes_.end()) {
        auto same = cls->second.find(std::string_view(c.name));
        if (same != cls->second.end()) {
          kivDebug(trace,
                   "WARNING: module %s (%s): component '%s': class '%s' already has a component named '%s' (%s); "
                   "skipped",
                   origin, entry.module_name, c.cid, c.class_name, c.name, same->second.c_str());
          continue;
        }
      }
      // Both tables are written only after the last check, so a skipped component leaves no entry
      // in either.
      classes_[c.class_name].emplace(c.name, c.cid);
    }
    // The strings are copied; the factory pointer still leads into the module's code.
    components_.emplace(c.cid, Component{c.create, entry.module_name, origin});
    ++added;
  }
  lock.unlock();
  kivDebug(trace, "Registered module '%s' from %s: %u of %u components", entry.module_name, origin, added,
           entry.component_count);
  return true;
}

// The pointer is used after the lock is gone, which holds because entries are never removed.
ComponentFactory ComponentRegistry::FindFactory(std::string_view cid) const {
  std::shared_lock lock(mutex_);
  auto it = components_.find(cid);
  return it == components_.end() ? nullptr : it->second.create;
}

bool ComponentRegistry::FindOrigin(std::string_view cid, std::string& origin) const {
  std::shared_lock lock(mutex_);
  auto it = components_.find(cid);
  if (it == components_.end()) return false;
  origin = it->second.origin;
  return true;
}

// An unknown class and an unknown name both give false and leave `cid` untouched.
bool ComponentRegistry::LookupComponent(std::string_view class_name, std::string_view name,
                                        std::string& cid) const {
  std::shared_lock lock(mutex_);
  auto cls = classes_.find(class_name);
  if (cls == classes_.end()) return false;
  auto it = cls->second.find(name);
  if (it == cls->second.end()) return false;
  cid = it->second;
  return true;
}

std::vector<std::pair<std::string, std::string>> ComponentRegistry::ClassMembers(std::string_view class_name) const {
  std::vector<std::pair<std::string, std::string>> members;
  std::shared_lock lock(mutex_);
  auto cls = classes_.find(class_name);
  if (cls == classes_.end()) return members;
  // The map's order supplies the sorting, and the copy stays valid once the lock is released.
  members.assign(cls->second.begin(), cls->second.end());
  return members;
}

std::vector<std::string> ComponentRegistry::ModuleNames() const {
  std::shared_lock lock(mutex_);
  return std::vector<std::string>(modules_.begin(), modules_.end());
}

uint64 ComponentRegistry::Generation() const {
  std::shared_lock lock(mutex_);
  return generation_;
}

}  // namespace kiv
