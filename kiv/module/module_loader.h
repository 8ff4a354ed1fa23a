// The module loader: finds the shared objects of a module directory, refuses
// those that someone other than their owner could have replaced, opens the
// rest and hands their module records to the registry.
//
// A ModuleLoader is thread-safe; Load calls are serialised. It never holds a
// registry lock while a shared object is opened, so a module whose static
// initialisers register components cannot deadlock it. File names come only
// from the directory listing, never from a component name or a setting.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kiv/module/component_registry.h"

namespace kiv {

class ModuleLoader {
 public:
  explicit ModuleLoader(ComponentRegistry& registry) : registry_(registry) {}
  ModuleLoader(const ModuleLoader&) = delete;
  ModuleLoader& operator=(const ModuleLoader&) = delete;

  // Loads every "*.so" of `dir` not loaded yet, in sorted order. False
  // (traced) when the directory cannot be read or is not safe; a module that
  // fails is traced and skipped.
  bool Load(const std::string& dir);

 private:
  // Opens one module; its failures are traced here.
  void LoadFile(const std::string& path);

  ComponentRegistry& registry_;
  std::mutex mutex_;                                 // serialises Load
  std::set<std::pair<dev_t, ino_t>> loaded_;         // files whose module is registered
};

// Whether `st` describes something only its owner may change: owned by root
// or by the effective user, and not writable by group or others. On false,
// `reason` says why.
bool IsSafelyOwned(const struct stat& st, std::string& reason);

}  // namespace kiv
