// kovad: hosting the cache, applying queued changes, and fanning every
// reported change and every alert out to uplinks, monitors and viewers.
//
// All of this runs on the worker thread (the cache reports synchronously from
// within the call that made the change). The uplink and monitor lists change
// only during start-up and shutdown and need no lock; the viewer list is
// walked under m_viewer_lock, which is not taken while no viewer is
// registered: a viewer that registers meanwhile has its replay queued behind
// the change, so it gets the change from the cache instead. During a batch
// of a source's sets the first change with viewers to tell takes the lock
// and keeps it until the batch is done, so a busy stream takes it once per
// batch: a viewer that registers meanwhile waits for the end of the batch
// and gets the rest of it from its replay. Every listener call is guarded:
// one that throws is traced as an ERROR and the walk goes on with the next
// listener. Monitors are called in order here, each call a plugin_call
// that the watchdog times; targets only get the alert queued for them, and
// are called on threads of their own.
#include <new>
#include <span>
#include <utility>

#include "daemon/main.h"
#include "daemon/set_batch.h"
#include "daemon/trace_seq.h"
#include "daemon/viewer_handler.h"
#include "kovacore/packets.h"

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

void kovad::func_SetBatch(__entry& e) {
  // Plug-in monitors, called for each change, are not run under the viewer
  // lock: each change takes it on its own then. Without them every listener
  // of a change is the daemon's own (the cache, the uplink connectors, the
  // viewers), and each copies or encodes the value during its call, so the
  // decoded variant is not looked at for holders after every set.
  const bool plugins = m_monitors.GetCount() != 0;
  struct batch_scope {
    kovad* daemon;
    ~batch_scope() { daemon->end_viewer_batch(); }
  } scope{this};
  m_viewer_batch = !plugins;
  const uint32 skipped = e.batch->for_each(
      m_batch_value,
      [this](const char* path, const char* name, IKIVVariant* value) { m_cache->SetAttribute(path, name, value); },
      plugins);
  if (skipped != 0) {
    kivDebug(m_debug_code, "ERROR %u batched set(s) skipped: no variant could be made or given their value", skipped);
  }
}

void kovad::func_DeleteAttribute(__entry& e) { m_cache->DeleteAttribute(e.path, e.name); }

void kovad::func_CreateContainer(__entry& e) { m_cache->CreateContainer(e.path); }

void kovad::func_DeleteContainer(__entry& e) { m_cache->DeleteContainer(e.path); }

void kovad::end_viewer_batch() KIV_NO_THREAD_SAFETY_ANALYSIS {
  // The lock was taken by with_viewers during the batch (see there).
  m_viewer_batch = false;
  if (!m_viewer_batch_locked) return;
  m_viewer_batch_locked = false;
  m_viewer_lock.Unlock();
}

namespace {

// The handlers of the viewer registry, walked in place under its lock.
class registry_view {
 public:
  explicit registry_view(const bexPointerArray<kovad::__viewer>& list) : m_list(list) {}
  struct iterator {
    const bexPointerArray<kovad::__viewer>* list;
    uint32 index;
    viewer_handler* operator*() const { return (*list)[index]->handler.get(); }
    iterator& operator++() {
      ++index;
      return *this;
    }
    bool operator!=(const iterator& other) const { return index != other.index; }
  };
  iterator begin() const { return {&m_list, 0}; }
  iterator end() const { return {&m_list, m_list.GetCount()}; }

 private:
  const bexPointerArray<kovad::__viewer>& m_list;
};

}  // namespace

// The analysis cannot follow a lock held from one change of a batch to the
// next: m_viewer_batch_locked says that this thread holds it. While it is
// held the viewer list cannot change, so a batch lists its viewers once.
template <typename Walk>
void kovad::with_viewers(Walk&& walk) KIV_NO_THREAD_SAFETY_ANALYSIS {
  if (!m_viewer_batch_locked) {
    if (m_viewer_count.load(std::memory_order_relaxed) == 0) return;
    if (!m_viewer_batch) {
      kivAutoLockFastMutex lock(m_viewer_lock);
      if (m_viewers.GetCount() != 0) walk(registry_view(m_viewers));
      return;
    }
    m_viewer_lock.Lock();  // until end_viewer_batch
    m_viewer_batch_locked = true;
    if (!list_viewers()) {
      // No memory for the list: this change, and the rest of the batch,
      // take the lock one change at a time and walk the registry itself.
      m_viewer_batch_locked = false;
      m_viewer_batch = false;
      m_viewer_lock.Unlock();
      with_viewers(std::forward<Walk>(walk));
      return;
    }
  }
  if (!m_viewer_walk.empty()) walk(std::span<viewer_handler* const>(m_viewer_walk));
}

bool kovad::list_viewers() {
  m_viewer_walk.clear();
  try {
    m_viewer_walk.reserve(m_viewers.GetCount());
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32 i = 0; i < m_viewers.GetCount(); ++i) m_viewer_walk.push_back(m_viewers[i]->handler.get());
  return true;
}

void kovad::uplink_threw(uint32 index, const char* operation) noexcept {
  try {
    if (m_uplink_failures.size() <= index) m_uplink_failures.resize(index + 1, 0);
    listener_threw("uplink", m_uplinks[index]->name, m_uplink_failures[index], operation);
  } catch (...) {
  }
}

// The three walks of one fan-out. `call` is made on each listener; a throw
// from it is reported and the walk goes on.
#define KOVAD_EACH_UPLINK(operation, call)                          \
  for (uint32 i = 0; i < m_uplinks.GetCount(); ++i) {               \
    try {                                                           \
      m_uplinks[i]->connection->call;                               \
    } catch (...) {                                                 \
      uplink_threw(i, operation);                                   \
    }                                                               \
  }
#define KOVAD_EACH_MONITOR(operation, invocation)                                     \
  if (m_monitors.GetCount() != 0) {                                                   \
    plugin_call_run run(m_debug_code, operation);                                     \
    for (uint32 i = 0; i < m_monitors.GetCount(); ++i) {                              \
      run.call(*m_monitor_info[i], [&] { return m_monitors[i]->invocation; });        \
    }                                                                                 \
  }
#define KOVAD_EACH_VIEWER(operation, call)                          \
  for (viewer_handler* viewer : viewers) {                          \
    try {                                                           \
      viewer->call;                                                 \
    } catch (...) {                                                 \
      listener_threw("viewer", "?", m_viewer_failures, operation);  \
    }                                                               \
  }

void kovad::func_RaiseAlert(__entry& e) {
  kivDebugSeq seq(m_debug_code, "func_RaiseAlert");
  IKOVAAlert* alert = e.alert.get();
  // Each target is handed the alert on its own thread (its queue keeps a
  // reference); only a target without a queue, which a failed start-up can
  // leave, would be called here.
  for (uint32 i = 0; i < m_targets.GetCount(); ++i) {
    if (i < m_target_queues.size() && m_target_queues[i]) {
      m_target_queues[i]->Push(alert);
    } else {
      plugin_call(m_debug_code, *m_target_info[i], "RaiseAlert",
                  [&] { return m_targets[i]->RaiseAlert(alert); });
    }
  }
  KOVAD_EACH_UPLINK("RaiseAlert", RaiseAlert(alert));
  with_viewers([&](const auto& viewers) {
    // One encoding serves every viewer.
    viewer_handler::SharedEncoding once(static_cast<uint32>(kovaViewerPacket::RaiseAlert), nullptr, nullptr, nullptr,
                                        alert);
    KOVAD_EACH_VIEWER("NotifyRaiseAlert", NotifyRaiseAlert(alert));
  });
}

void kovad::cacheCreateContainer(const char* path) {
  KOVAD_TRACE_SEQ(seq, m_debug_code, "cacheCreateContainer", "%s", path);
  KOVAD_EACH_UPLINK("CreateContainer", CreateContainer(path));
  KOVAD_EACH_MONITOR("CreateContainer", CreateContainer(path));
  with_viewers([&](const auto& viewers) {
    viewer_handler::SharedEncoding once(static_cast<uint32>(kovaViewerPacket::CreateContainer), path, nullptr, nullptr,
                                        nullptr);
    KOVAD_EACH_VIEWER("NotifyCreateContainer", NotifyCreateContainer(path));
  });
}

void kovad::cacheDeleteContainer(const char* path) {
  KOVAD_TRACE_SEQ(seq, m_debug_code, "cacheDeleteContainer", "%s", path);
  KOVAD_EACH_UPLINK("DeleteContainer", DeleteContainer(path));
  KOVAD_EACH_MONITOR("DeleteContainer", DeleteContainer(path));
  with_viewers([&](const auto& viewers) {
    viewer_handler::SharedEncoding once(static_cast<uint32>(kovaViewerPacket::DeleteContainer), path, nullptr, nullptr,
                                        nullptr);
    KOVAD_EACH_VIEWER("NotifyDeleteContainer", NotifyDeleteContainer(path));
  });
}

void kovad::cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  KOVAD_TRACE_SEQ(seq, m_debug_code, "cacheSetAttribute", "%s", path);
  KOVAD_EACH_UPLINK("SetAttribute", SetAttribute(path, name, value));
  KOVAD_EACH_MONITOR("SetAttribute", SetAttribute(path, name, value));
  with_viewers([&](const auto& viewers) {
    viewer_handler::SharedEncoding once(static_cast<uint32>(kovaViewerPacket::SetAttribute), path, name, value, nullptr);
    KOVAD_EACH_VIEWER("NotifySetAttribute", NotifySetAttribute(path, name, value));
  });
}

void kovad::cacheDeleteAttribute(const char* path, const char* name) {
  KOVAD_TRACE_SEQ(seq, m_debug_code, "cacheDeleteAttribute", "%s", path);
  KOVAD_EACH_UPLINK("DeleteAttribute", DeleteAttribute(path, name));
  KOVAD_EACH_MONITOR("DeleteAttribute", DeleteAttribute(path, name));
  with_viewers([&](const auto& viewers) {
    viewer_handler::SharedEncoding once(static_cast<uint32>(kovaViewerPacket::DeleteAttribute), path, name, nullptr,
                                        nullptr);
    KOVAD_EACH_VIEWER("NotifyDeleteAttribute", NotifyDeleteAttribute(path, name));
  });
}
#undef KOVAD_EACH_UPLINK
#undef KOVAD_EACH_MONITOR
#undef KOVAD_EACH_VIEWER
