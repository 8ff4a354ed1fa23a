// IKIVInterface, the root of every interface, and kivComponent, the base of
// every component class: one atomic reference count for the whole object and
// a small table of interfaces by name.
//
// Reference counting is safe from any thread. A component starts with one
// reference (its creator's); the last Release calls OnFinalRelease and then
// deletes the object through its virtual destructor. Components are created
// on the heap and never deleted directly.
#pragma once

#include <atomic>

#include "system/kiv_types.h"

class IKIVInterface {
 public:
  virtual uint32 AddRef() = 0;                                       // slot 0
  virtual uint32 Release() = 0;                                      // slot 1
  virtual bool QueryInterface(const char* name, void** out) = 0;     // slot 2

 protected:
  ~IKIVInterface() = default;
};

// Declares AddRef, Release and QueryInterface forwarding to kivComponent, for
// a class that derives from kivComponent and one or more interfaces.
#define KIV_COMPONENT_FORWARDING                                                       \
  uint32 AddRef() override { return object_AddRef(); }                                 \
  uint32 Release() override { return object_Release(); }                               \
  bool QueryInterface(const char* name, void** out) override {                         \
    return object_QueryInterface(name, out);                                           \
  }

class KIV_API kivComponent {
 public:
  kivComponent(const kivComponent&) = delete;
  kivComponent& operator=(const kivComponent&) = delete;

  uint32 object_AddRef();
  uint32 object_Release();
  // Finds `name` among the registered interfaces; on success stores it in
  // *out with a new reference and returns true. *out is set to null otherwise.
  bool object_QueryInterface(const char* name, void** out);

  // Number of live kivComponent objects in the process (tests use it to find
  // objects that survive shutdown).
  static uint64 LiveCount();

 protected:
  kivComponent();
  virtual ~kivComponent();
  // Called once, on the thread of the last Release, before deletion.
  virtual void OnFinalRelease() {}

  // Registers `iface` under `name`; `name` must outlive the object (a string
  // literal). `reserved` must be null.
  void x_SetInterface(const char* name, void* iface, void* reserved);

 private:
  static constexpr int kMaxInterfaces = 6;
  struct Entry {
    const char* name;
    void* iface;
  };
  std::atomic<uint32> m_refs{1};
  uint32 m_interface_count = 0;
  Entry m_interfaces[kMaxInterfaces] = {};
};
