// The process's module manager and the free functions of the component
// model. The manager is created on first use, which may be during static
// initialisation (built-in modules register themselves before main), and
// lives until the process ends: modules are never unloaded.
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "kiv/module/component_class.h"
#include "kiv/module/component_registry.h"
#include "kiv/module/module_loader.h"
#include "system/kiv_assert.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "system/kiv_module.h"

namespace {

// Error code of module "kiv" for a component whose factory failed.
constexpr uint32 kErrorCreateFailed = 34;

// Not a kivComponent: it is never destroyed, and it must not count among the
// live objects that tests compare before and after a shutdown. Its reference
// count is kept only so that AddRef and Release answer as they should.
class ModuleManager final : public IKIVModuleManager {
 public:
  ModuleManager() : loader_(registry_) {}

  uint32 AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32 Release() override {
    const uint32 before = refs_.fetch_sub(1, std::memory_order_relaxed);
    if (!KIV_CHECK(before > 1, "m_refs > 1")) refs_.store(1);
    return before > 1 ? before - 1 : 1;
  }
  bool QueryInterface(const char* name, void** out) override {
    if (!KIV_CHECK(out != nullptr, "out != NULL")) return false;
    *out = nullptr;
    if (name == nullptr) return false;
    if (std::strcmp(name, "IKIVInterface") != 0 && std::strcmp(name, "IKIVModuleManager") != 0) return false;
    AddRef();
    *out = static_cast<IKIVModuleManager*>(this);
    return true;
  }

  bool LoadModules() override {
    try {
      return loader_.Load(GetPath());
    } catch (const std::exception& e) {
      kivDebug(kiv::ModuleTraceCode(), "ERROR loading modules: %s", e.what());
      return false;
    }
  }

  bool CreateComponent(const char* cid, const char* iface, void** out) override;

  bool RegisterModule(const kiv_module_entry* entry) override {
    if (!KIV_CHECK(entry != nullptr, "entry != NULL")) return false;
    try {
      return registry_.AddModule(*entry, "built-in");
    } catch (const std::exception& e) {
      kivDebug(kiv::ModuleTraceCode(), "ERROR registering a module: %s", e.what());
      return false;
    }
  }

  void SetModulePath(const char* dir) override {
    std::lock_guard<std::mutex> lock(path_mutex_);
    path_ = dir == nullptr ? "" : dir;
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  }

  void GetModulePath(kivString& dir) override { dir.Set(GetPath()); }

  bool GetModuleNames(kivStringArray& names) override {
    names.Empty();
    try {
      for (const std::string& name : registry_.ModuleNames()) names.Append(kivString(std::string_view(name)));
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool GetClass(const char* name, IKIVClass** out) override {
    if (!KIV_CHECK(out != nullptr, "out != NULL")) return false;
    *out = nullptr;
    if (name == nullptr || name[0] == '\0') {
      kivSetLastError(2, "kiv", 30, name == nullptr ? "" : name);
      return false;
    }
    try {
      // A class no module lists components under is empty, not unknown: a
      // host with no plug-ins installed asks for its agent class all the same.
      *out = kiv::NewComponentClass(name, registry_.ClassMembers(name));
      return true;
    } catch (const std::exception& e) {
      kivDebug(kiv::ModuleTraceCode(), "ERROR building class %s: %s", name, e.what());
      return false;
    }
  }

  bool LookupComponent(const char* class_name, const char* name, kivString& cid) override {
    if (class_name == nullptr || name == nullptr) return false;
    try {
      std::string found;
      if (!registry_.LookupComponent(class_name, name, found)) {
        std::string what = std::string(class_name) + "/" + name;
        kivSetLastError(2, "kiv", 30, what.c_str());
        return false;
      }
      cid.Set(found);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  bool GetComponentModule(const char* cid, kivString& module_file) override {
    if (cid == nullptr) return false;
    try {
      std::string origin;
      if (!registry_.FindOrigin(cid, origin)) return false;
      module_file.Set(origin);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  std::string GetPath() {
    std::lock_guard<std::mutex> lock(path_mutex_);
    return path_;
  }

  std::atomic<uint32> refs_{1};
  kiv::ComponentRegistry registry_;
  kiv::ModuleLoader loader_;
  std::mutex path_mutex_;
  std::string path_;  // guarded by path_mutex_
};

bool ModuleManager::CreateComponent(const char* cid, const char* iface, void** out) {
  if (!KIV_CHECK(out != nullptr, "out != NULL")) return false;
  *out = nullptr;
  if (!KIV_CHECK(cid != nullptr && iface != nullptr, "cid != NULL && iface != NULL")) {
    kivSetLastError(2, "kiv", 30, cid == nullptr ? "" : cid);
    return false;
  }
  const kiv::ComponentFactory create = registry_.FindFactory(cid);
  if (create == nullptr) {
    kivSetLastError(2, "kiv", 30, cid);
    return false;
  }
  IKIVInterface* object = nullptr;
  try {
    object = create();
  } catch (const std::exception& e) {
    kivDebug(kiv::ModuleTraceCode(), "ERROR component %s: its factory threw: %s", cid, e.what());
  } catch (...) {
    kivDebug(kiv::ModuleTraceCode(), "ERROR component %s: its factory threw an unknown exception", cid);
  }
  if (object == nullptr) {
    kivSetLastError(3, "kiv", kErrorCreateFailed, cid);
    return false;
  }
  bool found = false;
  try {
    found = object->QueryInterface(iface, out);
  } catch (...) {
    kivDebug(kiv::ModuleTraceCode(), "ERROR component %s: QueryInterface(%s) threw", cid, iface);
    found = false;
  }
  // The caller's reference, if any, came from QueryInterface; the creation
  // reference goes now (destroying the object when the interface is missing).
  object->Release();
  if (!found) {
    *out = nullptr;
    kivSetLastError(2, "kiv", 31, cid, iface);
    return false;
  }
  return true;
}

ModuleManager& Manager() {
  static ModuleManager* manager = new ModuleManager;
  return *manager;
}

}  // namespace

bool kivGetModuleManager(IKIVModuleManager** out) {
  if (!KIV_CHECK(out != nullptr, "out != NULL")) return false;
  ModuleManager& manager = Manager();
  manager.AddRef();
  *out = &manager;
  return true;
}

bool kivCreateComponent(const char* cid, const char* iface, void** out) {
  return Manager().CreateComponent(cid, iface, out);
}

bool kivRegisterBuiltinModule(const kiv_module_entry* entry) { return Manager().RegisterModule(entry); }
