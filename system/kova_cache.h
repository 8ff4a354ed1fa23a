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
// normalised path of more than kKovaCacheMaxPathBytes bytes or
// kKovaCacheMaxPathDepth segments is refused. A
// change that alters nothing is not reported. While a callback runs, calls
// that would change the cache are refused (false); reads are allowed.
// Failed calls set the thread's last error (module "kovacore").
#pragma once

#include <cstddef>
#include <string_view>

#include "system/kiv_component.h"
#include "system/kiv_variant.h"

// The longest and deepest normalised path the cache takes: every container
// stores its full path, so one deep path costs the sum of its prefixes.
inline constexpr size_t kKovaCacheMaxPathBytes = 4096;
inline constexpr size_t kKovaCacheMaxPathDepth = 256;

class IKOVACacheContext : public IKIVInterface {
 public:
  virtual void cacheCreateContainer(const char* path) = 0;                                  // slot 3
  virtual void cacheDeleteContainer(const char* path) = 0;                                  // slot 4
  virtual void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) = 0;  // slot 5
  virtual void cacheDeleteAttribute(const char* path, const char* name) = 0;                // slot 6

 protected:
  ~IKOVACacheContext() = default;
};

// One attribute of a replay as the cache holds it, for a listener that
// encodes it from there instead of from a variant filled per attribute.
// The views point into the cache and are valid during the callback only.
struct kovaCacheAttribute {
  std::string_view name;
  kivVariantType type = kivVariantEmpty;
  uint32 message = 0;      // the message number of the message types
  uint64 bits = 0;         // bool (0 or 1), integer, unsigned, the bits of a double
  // The text of a string or message type as a variant filled from the
  // attribute holds it: up to a NUL, were one inside. A string pack: its
  // stored form, u32 count, then per string u32 length, the bytes as
  // stored and a NUL.
  std::string_view text;
};

// A listener that takes a replay's attributes a run at a time.
class IKOVACacheReplay : public IKOVACacheContext {
 public:
  // `count` attributes of the container at `path` (`path_length` bytes,
  // NUL-terminated), whose creation was reported before; a container's
  // attributes may come in more than one run.
  virtual void cacheReplayAttributes(const char* path, uint32 path_length, const kovaCacheAttribute* attributes,
                                     uint32 count) = 0;  // slot 7

 protected:
  ~IKOVACacheReplay() = default;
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
  // As EnumerateToContext, but the attributes come in runs through
  // cacheReplayAttributes, as the cache holds them. By default the same
  // replay through cacheSetAttribute.
  virtual bool EnumerateToReplay(IKOVACacheReplay* replay) {                               // slot 14
    return EnumerateToContext(replay);
  }

 protected:
  ~IKOVACache() = default;
};
