// IKOVACache, the tree of containers and attributes ("kovacore:cache"), and
// IKOVACacheContext, the callback interface it reports every change to.
//
// The cache is not locked: the daemon uses it from one thread at a time (the
// host thread during start-up, then the worker thread). It reports each
// change synchronously, from within the call that made it and on the same
// thread, to the context set with SetContext. Pointers passed to a context
// are valid for the duration of the callback only.
//
// Paths are dotted; empty segments are ignored ("sys." is "sys", ".a..b" is
// "a.b") and reports carry the normalised form. The empty path is the root:
// it always exists, is never reported as created and is never deleted. A
// path of more than 4096 bytes or 256 segments is refused. A
// change that alters nothing is not reported. While a callback runs, calls
// that would change the cache are refused (false); reads are allowed.
// Failed calls set the thread's last error (module "kovacore").
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_variant.h"

class IKOVACacheContext : public IKIVInterface {
 public:
  virtual void cacheCreateContainer(const char* path) = 0;                                  // slot 3
  virtual void cacheDeleteContainer(const char* path) = 0;                                  // slot 4
  virtual void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) = 0;  // slot 5
  virtual void cacheDeleteAttribute(const char* path, const char* name) = 0;                // slot 6

 protected:
  ~IKOVACacheContext() = default;
};

class IKOVACache : public IKIVInterface {
 public:
  // The context is lent (not counted); null stops the reports.
  virtual bool SetContext(IKOVACacheContext* context) = 0;                                  // slot 3
  // Creates missing parent containers first (each reported); the value is
  // copied. Setting the value an attribute already has reports nothing.
  virtual bool SetAttribute(const char* path, const char* name, IKIVVariant* value) = 0;   // slot 4
  // False, reporting nothing, when there is no such attribute.
  virtual bool DeleteAttribute(const char* path, const char* name) = 0;                    // slot 5
  // Creates missing parent containers first (each reported).
  virtual bool CreateContainer(const char* path) = 0;                                      // slot 6
  // Removes the subtree; reported once, for `path`. The root is never deleted
  // (refused with a "WARNING:" trace); an absent container gives false.
  virtual bool DeleteContainer(const char* path) = 0;                                      // slot 7
  // Replays the whole content into `context` before returning: parents before
  // children, each container's creation before its attributes.
  virtual bool EnumerateToContext(IKOVACacheContext* context) = 0;                         // slot 8
  // Copies the value of one attribute into `value`; false when absent.
  virtual bool GetAttribute(const char* path, const char* name, IKIVVariant* value) = 0;   // slot 9
  virtual bool HasContainer(const char* path) = 0;                                         // slot 10
  // Replays only the subtree at `path` (the container itself first).
  virtual bool EnumerateSubtree(const char* path, IKOVACacheContext* context) = 0;         // slot 11
  virtual uint64 GetContainerCount() = 0;                                                  // slot 12
  virtual uint64 GetAttributeCount() = 0;                                                  // slot 13

 protected:
  ~IKOVACache() = default;
};
