// What the daemon offers to plug-ins: IKOVADaemon (write contexts and the
// service check) and IKOVAWriteContext (writes relative to a base path).
//
// Both are safe from any thread. Writes are queued and applied later on the
// daemon's worker thread; no operation reports the outcome of a write.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_variant.h"
#include "system/kova_alert.h"

class IKOVAWriteContext : public IKIVInterface {
 public:
  virtual void SetAttribute(const char* path, const char* name, IKIVVariant* value) = 0;        // slot 3
  virtual void DeleteAttribute(const char* path, const char* name) = 0;                         // slot 4
  virtual void CreateContainer(const char* path) = 0;                                           // slot 5
  virtual void DeleteContainer(const char* path) = 0;                                           // slot 6
  virtual void RaiseAlert(IKOVAAlert* alert) = 0;                                               // slot 7
  virtual void set_String(const char* path, const char* name, const char* value) = 0;           // slot 8
  virtual void set_StringMsg(const char* path, const char* name, const char* value, uint32 message) = 0;  // slot 9
  virtual void set_StringPack(const char* path, const char* name, IKIVStringPack* pack) = 0;    // slot 10
  virtual void set_StringPackMsg(const char* path, const char* name, const char* value, uint32 message) = 0;  // slot 11
  virtual void set_Unsigned(const char* path, const char* name, uint64 value) = 0;              // slot 12
  virtual void set_Integer(const char* path, const char* name, int64 value) = 0;                // slot 13
  virtual void set_Bool(const char* path, const char* name, bool value) = 0;                    // slot 14
  // A new context for the child path, with one reference.
  virtual void GetChildContext(const char* path, IKOVAWriteContext** out) = 0;                  // slot 15

 protected:
  ~IKOVAWriteContext() = default;
};

class IKOVADaemon : public IKIVInterface {
 public:
  // A new context with one reference; null or empty path: the cache root.
  virtual void GetWriteContext(const char* path, IKOVAWriteContext** out) = 0;  // slot 3
  virtual bool IsServiceInstalled(const char* name, bool& installed) = 0;       // slot 4

 protected:
  ~IKOVADaemon() = default;
};
