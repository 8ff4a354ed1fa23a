// write_context and the daemon's GetWriteContext.
#include "daemon/write_context.h"

// Gives a caller a view of the daemon's cache rooted at one path: relative paths are joined to
// that base and handed to the daemon's Context operations. The typed setters wrap their value in a
// variant and end in SetAttribute, so each write passes the same check for an attached daemon.
// Child contexts are built from the joined path and keep their own base and daemon, independent of
// the parent. A null or empty base path leaves the base empty, and paths are then taken from the
// top.
write_context::write_context(const char* path, kovad* daemon) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKOVAWriteContext*>(this)), nullptr);
  x_SetInterface("IKOVAWriteContext", static_cast<IKOVAWriteContext*>(this), nullptr);
  m_daemon.Attach(daemon);
  if (path != nullptr && *path != '\0') m_path.Set(path, -1);
}

// With base "a.b", "c" gives "a.b.c", while a null or empty path gives "a.b", the container of the
// context itself. With an empty base no dot is added, so "c" stays "c".
kivString write_context::attribute_path(const char* path) const {
  kivString full = m_path;
  if (path != nullptr && *path != '\0') {
    if (!m_path.IsEmpty()) full.AppendChar('.');
    full.AppendString(path, -1);
  }
  return full;
}

// Joins like attribute_path for a path that names a container: base "a" and "b" give "a.b", and an
// empty base gives "b".
kivString write_context::container_path(const char* path) const {
  kivString full = m_path;
  if (!m_path.IsEmpty()) full.AppendChar('.');
  full.AppendString(path, -1);  // a null path appends nothing
  return full;
}

void write_context::SetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (!m_daemon.IsAttached()) return;
  m_daemon->ContextSetAttribute(attribute_path(path), name, value);
}

void write_context::DeleteAttribute(const char* path, const char* name) {
  if (!m_daemon.IsAttached()) return;
  m_daemon->ContextDeleteAttribute(attribute_path(path), name);
}

void write_context::CreateContainer(const char* path) {
  if (!m_daemon.IsAttached()) return;
  m_daemon->ContextCreateContainer(container_path(path));
}

void write_context::DeleteContainer(const char* path) {
  if (!m_daemon.IsAttached()) return;
  m_daemon->ContextDeleteContainer(container_path(path));
}

void write_context::RaiseAlert(IKOVAAlert* alert) {
  if (!m_daemon.IsAttached()) return;
  m_daemon->ContextRaiseAlert(alert);
}

// `fill` runs before this method returns, so the setters' lambdas may capture their arguments by
// reference. If no variant can be created, nothing is written and the caller isn't told.
template <typename Fill>
void write_context::set_typed(const char* path, const char* name, Fill fill) {
  bexSmartPointer<IKIVVariant> value;
  if (!create_IKIVVariant(&value)) return;
  fill(value.get());
  SetAttribute(path, name, value.get());
}

void write_context::set_String(const char* path, const char* name, const char* value) {
  set_typed(path, name, [&](IKIVVariant* v) { v->SetString(value, -1); });
}

void write_context::set_StringMsg(const char* path, const char* name, const char* value, uint32 message) {
  set_typed(path, name, [&](IKIVVariant* v) { v->SetStringMsg(value, message); });
}

void write_context::set_StringPack(const char* path, const char* name, IKIVStringPack* pack) {
  set_typed(path, name, [&](IKIVVariant* v) { v->SetStringPack(pack); });
}

void write_context::set_StringPackMsg(const char* path, const char* name, const char* value, uint32 message) {
  set_typed(path, name, [&](IKIVVariant* v) { v->SetStringPackMsg(value, message); });
}

void write_context::set_Unsigned(const char* path, const char* name, uint64 value) {
  set_typed(path, name, [&](IKIVVariant* v) { v->SetUnsigned(value); });
}

void write_context::set_Integer(const char* path, const char* name, int64 value) {
  set_typed(path, name, [&](IKIVVariant* v) { v->SetInteger(value); });
}

void write_context::set_Bool(const char* path, const char* name, bool value) {
  set_typed(path, name, [&](IKIVVariant* v) { v->SetBool(value); });
}

// A child "b" of a context at "a" has the base "a.b", so setting an attribute on its path "c"
// reaches "a.b.c". A null `out` is reported by the check and nothing is created.
void write_context::GetChildContext(const char* path, IKOVAWriteContext** out) {
  if (!KIV_CHECK(out != nullptr, "out != NULL")) return;
  *out = new write_context(container_path(path), m_daemon.get());
}

// The entry point for contexts: `path` becomes the base, and null or empty selects the top of the
// path space.
void kovad::GetWriteContext(const char* path, IKOVAWriteContext** out) {
  if (!KIV_CHECK(out != nullptr, "out != NULL")) return;
  *out = new write_context(path, this);
}
