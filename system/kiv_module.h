// Component model: creation of components by id, classes of components
// ("app-agent", ...), and the module manager that knows the built-in modules
// and loads the shared-object modules of the module path.
//
// The module ABI: a shared object exports one C entry point,
//   extern "C" const kiv_module_entry* kiv_module_entry_point(void);
// whose record lists its components. Modules are built with the same compiler
// and framework headers; abi_version must equal KIV_MODULE_ABI_VERSION.
// The module manager is safe from any thread.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

#define KIV_MODULE_ABI_VERSION 1u

// A component: `cid` is "module:name" (for example "core:cache");
// `class_name` the class it is listed under (null when none) and `name` its
// name within that class. `create` returns a new object with one reference.
struct kiv_component_entry {
  const char* cid;
  const char* class_name;
  const char* name;
  IKIVInterface* (*create)();
};

struct kiv_module_entry {
  uint32 abi_version;
  const char* module_name;
  const kiv_component_entry* components;
  uint32 component_count;
};

#define KIV_MODULE_ENTRY_POINT "kiv_module_entry_point"

class IKIVClass : public IKIVInterface {
 public:
  virtual void GetName(kivString& name) = 0;                                     // slot 3
  virtual bool LookupComponent(const char* name, kivString& cid) = 0;            // slot 4
  virtual uint32 GetComponentCount() = 0;                                        // slot 5
  // Names of the components of the class, sorted.
  virtual bool GetComponentNames(kivStringArray& names) = 0;                     // slot 6

 protected:
  ~IKIVClass() = default;
};

class IKIVModuleManager : public IKIVInterface {
 public:
  // Loads every "*.so" of the module path not loaded yet, in sorted order;
  // true when the directory could be read (modules that fail are traced
  // under "kiv.modules" and skipped). A file or directory that others than
  // its owner may write, or whose owner is neither root nor the effective
  // user, is refused, and so is a module of another ABI version, a module
  // name that is taken, and (one by one) component ids that are taken.
  virtual bool LoadModules() = 0;                                                // slot 3
  virtual bool CreateComponent(const char* cid, const char* iface, void** out) = 0;  // slot 4
  virtual bool RegisterModule(const kiv_module_entry* entry) = 0;                // slot 5
  virtual void SetModulePath(const char* dir) = 0;                               // slot 6
  virtual void GetModulePath(kivString& dir) = 0;                                // slot 7
  // Sorted.
  virtual bool GetModuleNames(kivStringArray& names) = 0;                        // slot 8
  // A new class object (one reference) holding the components listed under
  // `name` now; a name no component is listed under gives an empty class.
  virtual bool GetClass(const char* name, IKIVClass** out) = 0;                  // slot 9
  virtual bool LookupComponent(const char* class_name, const char* name, kivString& cid) = 0;  // slot 10
  // The file of the module that registered `cid` ("built-in" for a module
  // linked into the program), as traces and crash reports name it. False
  // for an unknown id.
  virtual bool GetComponentModule(const char* cid, kivString& module_file) = 0;  // slot 11

 protected:
  ~IKIVModuleManager() = default;
};

// The process's module manager, with a new reference.
KIV_API bool kivGetModuleManager(IKIVModuleManager** out);
// Creates the component `cid` and returns its interface `iface` with one
// reference. False, with the last error set, when either is unknown:
// (2, "kiv", 30, cid) for an unknown id, (2, "kiv", 31, cid, iface) for a
// missing interface, (3, "kiv", 34, cid) when the factory fails or throws.
KIV_API bool kivCreateComponent(const char* cid, const char* iface, void** out);
// Makes a module linked into the program known (built-in modules).
KIV_API bool kivRegisterBuiltinModule(const kiv_module_entry* entry);

// Registers a built-in module during static initialisation:
//   static kivBuiltinModule g_module(&entry);
class kivBuiltinModule {
 public:
  explicit kivBuiltinModule(const kiv_module_entry* entry) { kivRegisterBuiltinModule(entry); }
};

#define KIV_DECLARE_MODULE_ENTRY(entry_record) \
  extern "C" KIV_API const kiv_module_entry* kiv_module_entry_point() { return &(entry_record); }
