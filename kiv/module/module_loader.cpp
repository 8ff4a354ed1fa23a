// Loading of shared-object modules from the module path.
#include "kiv/module/module_loader.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

#include "system/kiv_debug.h"

namespace kiv {

namespace {

using EntryPoint = const kiv_module_entry* (*)();

bool EndsWith(const std::string& s, std::string_view suffix) {
  // The size test must come first: for a shorter string the unsigned subtraction would wrap and
  // compare would throw.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "/opt/m/a.so" gives "/opt/m", "/a.so" gives "/" and a bare "a.so" gives ".".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Checks one folder on the way to a module; `reason` names it. Above the
// module directory a sticky folder owned by root (such as /tmp) is accepted:
// nobody may rename or remove in it what is not theirs, and the folder
// below it on the path is checked in turn, so one that someone else made
// there is refused by its owner.
bool CheckFolder(const std::string& folder, bool above_modules, std::string& reason) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) {
    reason = "the folder " + folder + " on its path cannot be examined: " + std::strerror(errno);
    return false;
  }
  if (above_modules && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0) return true;
  std::string why;
  if (!IsSafelyOwned(st, why)) {
    reason = "the folder " + folder + " on its path is " + why;
    return false;
  }
  return true;
}

// Checks every folder from `dir` (an absolute path) up to the root, as the
// path names them and as they really are (symbolic links resolved): each
// must be one that only root or the daemon's user can change, so that no one
// else can rename a folder on the way and put modules of their own in its
// place (a sticky one owned by root, see CheckFolder).
bool CheckFolderChain(const std::string& dir, std::string& reason) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(dir.c_str(), nullptr), &std::free);
  if (!resolved) {
    reason = std::strerror(errno);
    return false;
  }
  std::set<std::string> checked;
  for (const std::string& path : {dir, std::string(resolved.get())}) {
    std::string folder = path;
    for (bool above = false;; above = true) {
      if (checked.insert(folder).second && !CheckFolder(folder, above, reason)) return false;
      if (folder == "/") break;
      folder = ParentOf(folder);
    }
  }
  return true;
}

// Checks a directory that holds modules (the folders above it are checked
// by CheckFolderChain).
bool CheckDirectory(const std::string& dir, std::string& reason) {
  struct stat st;
  // stat follows symbolic links, so the owner and mode judged below are those of the directory a
  // link leads to.
  if (::stat(dir.c_str(), &st) != 0) {
    reason = std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = "not a directory";
    return false;
  }
  return IsSafelyOwned(st, reason);
}

// The sorted names of the "*.so" entries of `dir`; hidden files are left out.
bool ListModuleFiles(const std::string& dir, std::vector<std::string>& names, std::string& reason) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) {
    reason = std::strerror(errno);
    return false;
  }
  // readdir returns null both at the end and on an error; only errno tells them apart, so it has
  // to be cleared first.
  errno = 0;
  while (const dirent* e = ::readdir(d.get())) {
    std::string name(e->d_name);
    if (name.empty() || name[0] == '.' || !EndsWith(name, ".so")) continue;
    names.push_back(std::move(name));
  }
  if (errno != 0) {
    reason = std::strerror(errno);
    return false;
  }
  // Directory order is arbitrary. Sorting makes the outcome repeatable when two modules claim the
  // same module name or component id, since the registry keeps the first.
  std::sort(names.begin(), names.end());
  return true;
}

}  // namespace

// Looks only at the owner and the permission bits of st. Mode 0644 passes, while 0664 is refused
// for its group write bit even if root owns the file.
bool IsSafelyOwned(const struct stat& st, std::string& reason) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    reason = "owned by uid " + std::to_string(st.st_uid) + ", which is neither root nor the daemon's user";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("writable by its group or others (mode ") + mode + ")";
    return false;
  }
  return true;
}

bool ModuleLoader::Load(const std::string& dir) {
  const uint32 trace = ModuleTraceCode();
  kivDebugSeq seq(trace, "LoadModules", "%s", dir.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  if (dir.empty()) {
    kivDebug(trace, "WARNING: no module path is set; no modules loaded");
    return false;
  }
  std::string reason;
  if (dir[0] != '/') {
    kivDebug(trace, "WARNING: module directory %s not used: it is a relative path (it would depend on the "
             "directory the daemon was started from)", dir.c_str());
    return false;
  }
  if (!CheckDirectory(dir, reason)) {
    kivDebug(trace, "WARNING: module directory %s not used: %s", dir.c_str(), reason.c_str());
    return false;
  }
  std::vector<std::string> names;
  if (!ListModuleFiles(dir, names, reason)) {
    kivDebug(trace, "WARNING: cannot read module directory %s: %s", dir.c_str(), reason.c_str());
    return false;
  }
  // A folder with nothing to load puts nothing at risk; the folders above
  // it are examined once there is a module to trust.
  if (names.empty()) return true;
  if (!CheckFolderChain(dir, reason)) {
    kivDebug(trace, "WARNING: module directory %s not used: %s", dir.c_str(), reason.c_str());
    return false;
  }
  for (const std::string& name : names) LoadFile(dir + "/" + name);
  return true;
}

void ModuleLoader::LoadFile(const std::string& path) {
  const uint32 trace = ModuleTraceCode();
  // A symbolic link is followed, and then the file it leads to and that
  // file's directory must be as safe as the module directory itself.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    kivDebug(trace, "WARNING: module %s skipped: %s", path.c_str(), std::strerror(errno));
    return;
  }
  const std::string real(resolved.get());
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) {
    kivDebug(trace, "WARNING: module %s skipped: %s", path.c_str(), std::strerror(errno));
    return;
  }
  std::string reason;
  if (!S_ISREG(st.st_mode)) {
    kivDebug(trace, "WARNING: module %s skipped: not a regular file", path.c_str());
    return;
  }
  if (!IsSafelyOwned(st, reason)) {
    kivDebug(trace, "WARNING: module %s skipped: the file is %s", path.c_str(), reason.c_str());
    return;
  }
  if (real != path && !(CheckDirectory(ParentOf(real), reason) && CheckFolderChain(ParentOf(real), reason))) {
    kivDebug(trace, "WARNING: module %s skipped: its target's directory %s is not safe: %s", path.c_str(),
             ParentOf(real).c_str(), reason.c_str());
    return;
  }
  const auto identity = std::make_pair(st.st_dev, st.st_ino);
  if (loaded_.count(identity) != 0) return;

  const uint64 generation = registry_.Generation();
  void* handle = ::dlopen(real.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    kivDebug(trace, "WARNING: module %s skipped: cannot load it: %s", path.c_str(), error ? error : "unknown error");
    return;
  }
  // A rejected object is unloaded only when opening it registered nothing:
  // otherwise the registry may already point into its code.
  auto reject = [&](const char* why) {
    kivDebug(trace, "WARNING: module %s skipped: %s", path.c_str(), why);
    if (registry_.Generation() == generation) ::dlclose(handle);
  };
  auto entry_point = reinterpret_cast<EntryPoint>(::dlsym(handle, KIV_MODULE_ENTRY_POINT));
  if (entry_point == nullptr) {
    reject("it has no entry point " KIV_MODULE_ENTRY_POINT);
    return;
  }
  const kiv_module_entry* entry = nullptr;
  try {
    entry = entry_point();
  } catch (const std::exception& e) {
    kivDebug(trace, "ERROR module %s: its entry point threw: %s", path.c_str(), e.what());
  } catch (...) {
    kivDebug(trace, "ERROR module %s: its entry point threw an unknown exception", path.c_str());
  }
  if (entry == nullptr) {
    reject("its entry point returned no module record");
    return;
  }
  if (entry->abi_version != KIV_MODULE_ABI_VERSION) {
    const std::string why = "it was built for module ABI version " + std::to_string(entry->abi_version) +
                            ", this framework loads version " + std::to_string(KIV_MODULE_ABI_VERSION);
    reject(why.c_str());
    return;
  }
  if (!registry_.AddModule(*entry, path.c_str())) {
    // AddModule traced why; the object stays loaded when it registered.
    if (registry_.Generation() == generation) ::dlclose(handle);
    return;
  }
  loaded_.insert(identity);
  kivDebug(trace, "Loaded module '%s' from %s", entry->module_name, path.c_str());
}

}  // namespace kiv
