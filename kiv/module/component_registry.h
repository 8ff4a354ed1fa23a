// ComponentRegistry: every component known to the process, by component id,
// and the classes ("app-agent", ...) that list components by name.
//
// Thread-safe: lookups share a reader lock, registration takes it alone.
// Registered modules stay for the life of the process (a module's code is
// never unloaded once its components are known).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "system/kiv_module.h"

namespace kiv {

using ComponentFactory = IKIVInterface* (*)();

class ComponentRegistry {
 public:
  ComponentRegistry() = default;
  ComponentRegistry(const ComponentRegistry&) = delete;
  ComponentRegistry& operator=(const ComponentRegistry&) = delete;

  // Adds the components of `entry`; `origin` ("built-in" or the file) is
  // named in traces. False, traced, when the record is malformed or a module
  // of that name is registered already. A component whose id or class name
  // is taken is traced and skipped; the others are added.
  bool AddModule(const kiv_module_entry& entry, const char* origin);

  // The factory of `cid`, or null when unknown.
  ComponentFactory FindFactory(std::string_view cid) const;
  // The origin AddModule was given for the module of `cid`.
  bool FindOrigin(std::string_view cid, std::string& origin) const;
  bool LookupComponent(std::string_view class_name, std::string_view name, std::string& cid) const;
  // (name, cid) of every component listed under `class_name`, sorted by name.
  std::vector<std::pair<std::string, std::string>> ClassMembers(std::string_view class_name) const;
  std::vector<std::string> ModuleNames() const;
  // Changes with every module added; the loader uses it to tell whether a
  // shared object registered anything while it was opened.
  uint64 Generation() const;

 private:
  struct Component {
    ComponentFactory create = nullptr;
    std::string module;
    std::string origin;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using ClassTable = std::map<std::string, std::string, std::less<>>;  // name -> cid

  mutable std::shared_mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Component, StringHash, std::equal_to<>> components_;
  std::map<std::string, ClassTable, std::less<>> classes_;
  std::set<std::string, std::less<>> modules_;
  uint64 generation_ = 0;
};

// The trace code of the component model ("kiv.modules").
uint32 ModuleTraceCode();

}  // namespace kiv
