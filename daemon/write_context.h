// write_context: the object through which a plug-in writes into the cache,
// relative to a base path. Every write is handed to the daemon's context
// entry points, which queue it for the worker loop.
//
// Threads: no lock and no state besides the constant base path and the
// daemon reference, so any thread may use a context, several at once.
#pragma once

#include "daemon/main.h"

class write_context : public kivComponent, public IKOVAWriteContext {
 public:
  // `path` null or empty: the cache root.
  write_context(const char* path, kovad* daemon);
  KIV_COMPONENT_FORWARDING

  void SetAttribute(const char* path, const char* name, IKIVVariant* value) override;
  void DeleteAttribute(const char* path, const char* name) override;
  void CreateContainer(const char* path) override;
  void DeleteContainer(const char* path) override;
  void RaiseAlert(IKOVAAlert* alert) override;
  void set_String(const char* path, const char* name, const char* value) override;
  void set_StringMsg(const char* path, const char* name, const char* value, uint32 message) override;
  void set_StringPack(const char* path, const char* name, IKIVStringPack* pack) override;
  void set_StringPackMsg(const char* path, const char* name, const char* value, uint32 message) override;
  void set_Unsigned(const char* path, const char* name, uint64 value) override;
  void set_Integer(const char* path, const char* name, int64 value) override;
  void set_Bool(const char* path, const char* name, bool value) override;
  void GetChildContext(const char* path, IKOVAWriteContext** out) override;

  const kivString& TEST_path() const { return m_path; }

 protected:
  ~write_context() override = default;

 private:
  // A null or empty `path` addresses the context's own container.
  kivString attribute_path(const char* path) const;
  // Always appends `path` (after a full stop when the base is not empty).
  kivString container_path(const char* path) const;
  // Builds a variant with `fill` and sets it through SetAttribute.
  template <typename Fill>
  void set_typed(const char* path, const char* name, Fill fill);

  bexSmartPointer<kovad> m_daemon;
  kivString m_path;
};
