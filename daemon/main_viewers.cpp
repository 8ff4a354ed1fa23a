// kovad: the viewer registry, the initial delivery of the cache to a new
// viewer, a viewer's Sync, and the status line that counts viewers and
// downlinks. RegisterViewer, RevokeViewer and QueueViewerSync run on IPC
// threads (the first two under m_viewer_lock); func_ViewerAttach and
// func_ViewerSync run on the worker thread.
#include <utility>

#include "daemon/main.h"
#include "daemon/viewer_handler.h"

uint32 kovad::RegisterViewer(viewer_handler* handler) {
  uint32 key = 0;
  {
    kivDebugSeq seq(m_debug_code, "RegisterViewer");
    kivAutoLockFastMutex lock(m_viewer_lock);
    key = m_next_viewer_key;
    while (key == 0 || find_viewer(key) >= 0) key = ++m_next_viewer_key;
    auto* record = new __viewer;
    record->key = key;
    record->handler.Attach(handler);
    m_next_viewer_key = key + 1;
    m_viewers.Append(record);
    m_viewer_count.store(m_viewers.GetCount(), std::memory_order_relaxed);

    __entry item;
    item.func = &kovad::func_ViewerAttach;
    item.viewer.Attach(handler);
    m_fifo.Insert(std::move(item));
  }
  publish_status();
  return key;
}

void kovad::RevokeViewer(uint32 key) {
  {
    kivDebugSeq seq(m_debug_code, "RevokeViewer", "key=%u", key);
    kivAutoLockFastMutex lock(m_viewer_lock);
    const int index = find_viewer(key);
    if (index < 0) {
      kivDebug(m_debug_code, "WARNING: Viewer not found");
      return;
    }
    m_viewers.RemoveAt(static_cast<uint32>(index), 1);
    m_viewer_count.store(m_viewers.GetCount(), std::memory_order_relaxed);
  }
  publish_status();
}

void kovad::publish_status() {
  kivAutoLockFastMutex downlinks(m_downlink_lock);
  kivAutoLockFastMutex viewers(m_viewer_lock);
  const uint32 viewer_count = m_viewers.GetCount();
  uint32 online = 0;
  for (uint32 i = 0; i < m_downlinks.GetCount(); ++i) online += m_downlinks[i]->key != 0 ? 1 : 0;
  kivString text;
  text.Printf("Running with %u viewer%s and %u downlink%s", viewer_count, viewer_count == 1 ? "" : "s", online,
              online == 1 ? "" : "s");
  kivSetDaemonStatus(text.c_str());
}

int kovad::find_viewer(uint32 key) {
  for (uint32 i = 0; i < m_viewers.GetCount(); ++i) {
    if (m_viewers[i]->key == key) return static_cast<int>(i);
  }
  return -1;
}

// A viewer that has gone before its item is taken gets no replay: nobody
// would read it, and churning viewers must not cost the worker a full walk
// of the cache each. The item is still taken from the queue as any other.
void kovad::func_ViewerAttach(__entry& e) {
  {
    kivAutoLockFastMutex lock(m_viewer_lock);
    bool registered = false;
    for (uint32 i = 0; i < m_viewers.GetCount() && !registered; ++i) {
      registered = m_viewers[i]->handler.get() == e.viewer.get();
    }
    if (!registered) return;
  }
  bexSmartPointer<vshell> shell;
  shell.AttachNew(new vshell(e.viewer.get()));
  if (shell->Runs()) {
    m_cache->EnumerateToReplay(static_cast<IKOVACacheReplay*>(shell.get()));
  } else {
    m_cache->EnumerateToContext(static_cast<IKOVACacheContext*>(shell.get()));
  }
  shell->Finish();
}

// Why Synced(token) follows the viewer's whole replay and every change
// queued before the Sync:
// - The viewer's Sync is handled on its connection's strand after
//   ipcActivate has returned, and ipcActivate queued the replay item
//   (RegisterViewer): the Sync item is inserted later, and the queue hands
//   items out strictly in the order producers took its mutex
//   (bexDispatchFifo), whether the worker takes them one by one or a
//   batch at a time.
// - A change applied inline by an IPC thread (RunIfIdle) runs under the
//   queue's run lock, only when nothing is queued and the worker holds no
//   taken items, and writes its notifications before it lets go of the
//   lock: it is ordered with the queued items exactly as if it had been
//   queued, so one applied before the Sync was inserted is sent before
//   the Synced, and one applied after it cannot run before the Sync item
//   has been handled (the queue is not empty until then).
// - The worker sends the replay, the live notifications and the Synced of
//   a viewer from one thread, gathered per session in order and flushed
//   (kivIpcFlushDeferredSends) before it lets go of the run lock, and a
//   connection's output keeps the order in which it was handed over.
void kovad::QueueViewerSync(viewer_handler* handler, uint64 token) {
  if (!KIV_CHECK(handler != nullptr, "ptr != NULL")) return;
  m_fifo.InsertWith([&](__entry& item) {
    item.func = &kovad::func_ViewerSync;
    item.viewer.Attach(handler);
    item.token = token;
  });
}

// A viewer that has gone meanwhile gets its Synced sent to a closed
// session, which drops it.
void kovad::func_ViewerSync(__entry& e) { e.viewer->NotifySynced(e.token); }
