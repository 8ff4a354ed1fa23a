// kovad: hosting the cache, applying queued changes, and fanning every
// reported change and every alert out to uplinks, monitors and viewers.
//
// All of this runs on the worker thread (the cache reports synchronously from
// within the call that made the change). The uplink and monitor lists change
// only during start-up and shutdown and need no lock; the viewer list is
// walked under m_viewer_lock.
#include "daemon/main.h"
#include "daemon/viewer_handler.h"

bool kovad::init_cache() {
  kivDebugSeq seq(m_debug_code, "init_cache");
  m_cache.Clear();
  if (!kivCreateComponent("kovacore:cache", "IKOVACache", reinterpret_cast<void**>(&m_cache))) {
    kivDebug(m_debug_code, "FAILED to create cache");
    return false;
  }
  return true;
}

void kovad::kill_cache() {
  kivDebugSeq seq(m_debug_code, "kill_cache");
  if (!m_cache.IsAttached()) return;
  m_cache->SetContext(nullptr);
  m_cache.Release();  // empties the member before the component goes
}

void kovad::func_SetAttribute(__entry& e) { m_cache->SetAttribute(e.path, e.name, e.value.get()); }

void kovad::func_DeleteAttribute(__entry& e) { m_cache->DeleteAttribute(e.path, e.name); }

void kovad::func_CreateContainer(__entry& e) { m_cache->CreateContainer(e.path); }

void kovad::func_DeleteContainer(__entry& e) { m_cache->DeleteContainer(e.path); }

void kovad::func_RaiseAlert(__entry& e) {
  kivDebugSeq seq(m_debug_code, "func_RaiseAlert");
  IKOVAAlert* alert = e.alert.get();
  for (uint32 i = 0; i < m_targets.GetCount(); ++i) m_targets[i]->RaiseAlert(alert);
  for (uint32 i = 0; i < m_uplinks.GetCount(); ++i) m_uplinks[i]->connection->RaiseAlert(alert);
  kivAutoLockFastMutex lock(m_viewer_lock);
  viewer_handler::SharedEncoding once;  // one encoding serves every viewer
  for (uint32 i = 0; i < m_viewers.GetCount(); ++i) m_viewers[i]->handler->NotifyRaiseAlert(alert);
}

void kovad::cacheCreateContainer(const char* path) {
  kivDebugSeq seq(m_debug_code, "cacheCreateContainer", "%s", path);
  for (uint32 i = 0; i < m_uplinks.GetCount(); ++i) m_uplinks[i]->connection->CreateContainer(path);
  for (uint32 i = 0; i < m_monitors.GetCount(); ++i) m_monitors[i]->CreateContainer(path);
  kivAutoLockFastMutex lock(m_viewer_lock);
  viewer_handler::SharedEncoding once;  // one encoding serves every viewer
  for (uint32 i = 0; i < m_viewers.GetCount(); ++i) m_viewers[i]->handler->NotifyCreateContainer(path);
}

void kovad::cacheDeleteContainer(const char* path) {
  kivDebugSeq seq(m_debug_code, "cacheDeleteContainer", "%s", path);
  for (uint32 i = 0; i < m_uplinks.GetCount(); ++i) m_uplinks[i]->connection->DeleteContainer(path);
  for (uint32 i = 0; i < m_monitors.GetCount(); ++i) m_monitors[i]->DeleteContainer(path);
  kivAutoLockFastMutex lock(m_viewer_lock);
  viewer_handler::SharedEncoding once;  // one encoding serves every viewer
  for (uint32 i = 0; i < m_viewers.GetCount(); ++i) m_viewers[i]->handler->NotifyDeleteContainer(path);
}

void kovad::cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  kivDebugSeq seq(m_debug_code, "cacheSetAttribute", "%s", path);
  for (uint32 i = 0; i < m_uplinks.GetCount(); ++i) m_uplinks[i]->connection->SetAttribute(path, name, value);
  for (uint32 i = 0; i < m_monitors.GetCount(); ++i) m_monitors[i]->SetAttribute(path, name, value);
  kivAutoLockFastMutex lock(m_viewer_lock);
  viewer_handler::SharedEncoding once;  // one encoding serves every viewer
  for (uint32 i = 0; i < m_viewers.GetCount(); ++i) m_viewers[i]->handler->NotifySetAttribute(path, name, value);
}

void kovad::cacheDeleteAttribute(const char* path, const char* name) {
  kivDebugSeq seq(m_debug_code, "cacheDeleteAttribute", "%s", path);
  for (uint32 i = 0; i < m_uplinks.GetCount(); ++i) m_uplinks[i]->connection->DeleteAttribute(path, name);
  for (uint32 i = 0; i < m_monitors.GetCount(); ++i) m_monitors[i]->DeleteAttribute(path, name);
  kivAutoLockFastMutex lock(m_viewer_lock);
  viewer_handler::SharedEncoding once;  // one encoding serves every viewer
  for (uint32 i = 0; i < m_viewers.GetCount(); ++i) m_viewers[i]->handler->NotifyDeleteAttribute(path, name);
}
