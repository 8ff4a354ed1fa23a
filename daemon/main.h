// kovad: the daemon object. The host creates one, initialises it, runs its
// worker loop on a thread of its own and shuts it down.
//
// Threads: Initialise and Shutdown run on the host thread, RunDaemon on the
// worker thread, SignalStop on a host signal thread. Every change to the cache
// is queued (m_fifo) from any thread and applied on the worker thread, where
// the cache reports it back and the fan-out runs; only when no monitor
// plug-in is loaded (monitors hear of changes only from the worker thread),
// a local source's change that arrives alone while the worker is idle is
// applied by the IPC thread that read it, under the queue's run lock, so
// changes never overlap and keep their order. Each target is handed its
// alerts on a thread of its own (m_target_queues), so no target holds up the
// worker. Locks, always taken in this order: m_downlink_lock, m_viewer_lock,
// the queue's mutex (the run lock is only ever tried, or waited for with no
// lock held); then a target queue's lock, then the watchdog's, neither ever
// held across a plug-in call. The lock of m_downlink_owners is taken alone,
// by the uplink endpoint's threads, with no other lock held and none taken
// under it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/downlink_owners.h"
#include "daemon/plugin_call.h"
#include "daemon/plugin_watchdog.h"
#include "daemon/target_queue.h"

#include "system/kiv.h"
#include "system/template/bexArray.h"
#include "system/template/bexDispatchFifo.h"
#include "system/template/bexInterfaceArray.h"
#include "system/template/bexPointerArray.h"
#include "system/template/bexSmartPointer.h"

class viewer_handler;
class uplink_handler;
class set_batch;

// Every interface begins with the IKIVInterface operations, so the root
// interface is the IKIVDaemonProcess sub-object's (a separate IKIVInterface
// base would be ambiguous in C++).
class kovad : public kivComponent,
              public IKIVDaemonProcess,
              public IKIVIpcAcceptor,
              public IKOVADaemon,
              public IKOVACacheContext,
              public IKOVAUplinkContext {
 public:
  // One work item. A null `func` tells the worker loop to end.
  struct __entry {
    __entry();
    ~__entry();
    __entry(const __entry& other);
    __entry& operator=(const __entry& other);
    __entry(__entry&& other) noexcept;
    __entry& operator=(__entry&& other) noexcept;

    void (kovad::*func)(__entry&);
    uint32 cookie;
    uint64 token;  // a viewer's Sync: the token its Synced answer carries
    kivString path;
    kivString name;
    bexSmartPointer<IKIVVariant> value;
    bexSmartPointer<IKOVAAlert> alert;
    bexSmartPointer<viewer_handler> viewer;
    kivString link_id;
    bexSmartPointer<set_batch> batch;
  };

  // A registered viewer; the record holds the handler alive.
  struct __viewer {
    uint32 key = 0;
    bexSmartPointer<viewer_handler> handler;
  };

  // A configured downstream daemon. `handler` and `key` are set together
  // while a session is registered (under m_downlink_lock); the rest is fixed
  // at start-up.
  struct __downlink {
    kivString ident;
    bexSmartPointer<IKIVConfigNode> config;
    kivString status_path;
    bexSmartPointer<uplink_handler> handler;
    uint32 key = 0;
    kivString root_path;
    kivString downlink_prefix;
    // Top-level nodes refused to its sessions since start-up, each once per
    // session (under m_downlink_lock).
    uint64 conflicts = 0;
  };

  // A configured upstream daemon and its connector.
  struct __uplink {
    kivString name;
    uint32 cookie = 0;
    kivString status_path;
    bexSmartPointer<IKOVAUplinkConnection> connection;
  };

  kovad();

  // IKIVInterface, through every interface.
  uint32 AddRef() override;
  uint32 Release() override;
  bool QueryInterface(const char* name, void** out) override;

  // IKIVDaemonProcess
  int getver_IKIVDaemonProcess() override;
  void GetDaemonInfo(kiv_daemon_info& info) override;
  bool Initialise(kivStringArray& args, IKIVProgressSink* sink) override;
  void Shutdown(IKIVProgressSink* sink) override;
  void RunDaemon() override;
  void SignalStop() override;

  // IKIVIpcAcceptor
  bool ipcOpenEndpoint(const char* endpoint, IKIVIpcHandler** handler) override;

  // IKOVADaemon
  void GetWriteContext(const char* path, IKOVAWriteContext** out) override;
  bool IsServiceInstalled(const char* name, bool& installed) override;

  // IKOVACacheContext: the fan-out of every change the cache reports.
  void cacheCreateContainer(const char* path) override;
  void cacheDeleteContainer(const char* path) override;
  void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) override;
  void cacheDeleteAttribute(const char* path, const char* name) override;

  // IKOVAUplinkContext: connector threads; they only queue work.
  void uplinkConnectionLost(uint32 cookie) override;
  void uplinkConnected(uint32 cookie) override;

  // Write entry points: safe from any thread, they only queue. A local
  // source's write is false when it was refused (source_may_write).
  bool SourceSetAttribute(const char* path, const char* name, IKIVVariant* value);
  bool SourceDeleteAttribute(const char* path, const char* name);
  bool SourceCreateContainer(const char* path);
  bool SourceDeleteContainer(const char* path);
  void SourceRaiseAlert(IKOVAAlert* alert);
  void ContextSetAttribute(const char* path, const char* name, IKIVVariant* value);
  void ContextDeleteAttribute(const char* path, const char* name);
  void ContextCreateContainer(const char* path);
  void ContextDeleteContainer(const char* path);
  void ContextRaiseAlert(IKOVAAlert* alert);
  void DownlinkSetAttribute(const char* path, const char* name, IKIVVariant* value);
  void DownlinkDeleteAttribute(const char* path, const char* name);
  void DownlinkCreateContainer(const char* path);
  void DownlinkDeleteContainer(const char* path);
  void DownlinkRaiseAlert(IKOVAAlert* alert);
  // A local source's sets, applied in order as one work item; the batch is
  // held until the worker is done with it. Any thread.
  void SourceSetBatch(set_batch* batch);
  // False, with a trace, for a local source's write under the daemon's own
  // status or the downlinks' data. Any thread.
  bool source_may_write(const char* path);
  bool source_may_write(std::string_view path);
  // Makes the refusal of a local source's write to `path` (one that
  // source_may_write refused) the thread's last error: class 1, code 41,
  // the path and its reserved top-level node, each cut to a bounded length.
  static void set_reserved_path_error(std::string_view path);
  // During a handler call for a received frame: true when the frame came
  // with at most a few other small frames in its read, not in a busy
  // stream (such a change may be applied at once by the reading thread).
  static bool ArrivedAlone() { return kivIpcInputWithFrame() <= kLoneInputBytes; }

  // Downlink registry: IPC threads, under m_downlink_lock (the password is
  // checked outside it).
  bool AuthenticateDownlink(const char* ident, const char* password);
  uint32 RegisterDownlink(const char* ident, uplink_handler* handler, kivString& root_out, kivString& prefix_out);
  void RevokeDownlink(uint32 key);
  // Who may write each top-level "@" node; it has its own lock. Any thread.
  downlink_owners& DownlinkOwners() { return m_downlink_owners; }
  // The record of `ident` (an index for DownlinkIdent), or
  // downlink_owners::kShared when there is none. The records and their
  // idents are fixed after start-up, so any thread, no lock.
  uint32 DownlinkRecord(const char* ident);
  const kivString& DownlinkIdent(uint32 record) const;
  // A session of downlink `record` was refused the top-level node `node`,
  // held by `owner_record` (a record or kShared): counts it and queues the
  // downlink's conflict status. IPC threads.
  void ReportDownlinkConflict(uint32 record, const kivString& node, uint32 owner_record);

  // Drop actions one source connection may register (kovad.conf
  // [settings] drop-action-limit); constant once the IPC layer runs.
  uint32 drop_action_limit() const { return m_drop_action_limit; }
  // Top-level "@" nodes one downlink session may bring (kovad.conf
  // [settings] max-downlink-nodes); read with the configuration file.
  uint32 downlink_node_limit() const { return m_downlink_node_limit; }

  // Viewer registry: IPC threads.
  uint32 RegisterViewer(viewer_handler* handler);
  void RevokeViewer(uint32 key);
  // Queues the answer to a viewer's Sync(token): the worker sends the
  // viewer Synced(token) when it reaches the item, after everything queued
  // before it (main_viewers.cpp says why that holds). One queued item;
  // nothing else is touched.
  void QueueViewerSync(viewer_handler* handler, uint64 token);

  // Publishes "Running with N viewers and M downlinks" as the daemon's
  // status. Any thread; takes m_downlink_lock and m_viewer_lock, so the
  // caller holds neither (the viewer and downlink registries call it
  // after each registration and revocation), and texts go out in the order of the changes.
  void publish_status();

  // Work-item handlers: worker thread only.
  void func_SetAttribute(__entry& e);
  void func_SetBatch(__entry& e);
  void func_DeleteAttribute(__entry& e);
  void func_CreateContainer(__entry& e);
  void func_DeleteContainer(__entry& e);
  void func_RaiseAlert(__entry& e);
  void func_ViewerAttach(__entry& e);
  void func_ViewerSync(__entry& e);
  void func_UplinkConnected(__entry& e);
  void func_UplinkConnectionLost(__entry& e);
  void func_UpdateDownlink(__entry& e);
  void func_DownlinkConflict(__entry& e);

  // Own-status writers: start-up or worker thread only (they use the cache).
  void local_set_string(const char* path, const char* name, const char* value);
  void local_set_unsigned(const char* path, const char* name, uint64 value);
  void local_set_bool(const char* path, const char* name, bool value);

  // Test seams: the queue, the cache, and listeners added before the worker
  // loop starts (the plug-in and uplink lists change only then).
  bexDispatchFifo<__entry, const __entry&>& TEST_fifo() { return m_fifo; }
  IKOVACache* TEST_cache() { return m_cache.get(); }
  kivIpcReadGate& TEST_read_gate() { return m_queue_load.gate; }
  void TEST_AddTarget(IKOVATarget* target) {
    m_targets.Append(target);
    m_target_info.push_back(
        std::make_shared<plugin_info>("target", "test-target-" + std::to_string(m_targets.GetCount()), "", ""));
  }
  void TEST_AddMonitor(IKOVAMonitor* monitor) {
    m_monitors.Append(monitor);
    m_monitor_info.push_back(
        std::make_shared<plugin_info>("monitor", "test-monitor-" + std::to_string(m_monitors.GetCount()), "", ""));
  }
  // Waits until every target has been handed every alert the worker gave
  // it so far.
  void TEST_WaitForTargets() {
    for (auto& queue : m_target_queues) {
      if (queue) queue->TEST_WaitIdle();
    }
  }
  // Alerts the queue of target `index` dropped.
  uint64 TEST_TargetDrops(uint32 index) {
    return index < m_target_queues.size() && m_target_queues[index] ? m_target_queues[index]->Dropped() : 0;
  }
  // The component class of the uplink connectors, so that tests can put a
  // recording connector in place of the real one. Before Initialise only.
  void TEST_SetConnectorClass(const char* component_id) { m_connector_class = component_id; }
  void TEST_AddUplink(IKOVAUplinkConnection* connection) {
    auto* record = new __uplink;
    record->cookie = m_uplinks.GetCount() + 1;
    record->name.Printf("test%u", record->cookie);
    record->status_path.Printf("uplink.%s", record->name.c_str());
    record->connection.Attach(connection);
    m_uplinks.Append(record);
  }

 protected:
  ~kovad() override;

 private:
  // Start-up and shutdown steps.
  bool init_infrastructure();
  bool load_config();
  bool init_subnode(const char* name, IKIVConfigNode** out);
  bool init_cache();
  void kill_cache();
  bool init_ipc();
  void kill_ipc();
  int find_viewer(uint32 key) KIV_REQUIRES(m_viewer_lock);
  bool init_downlinks();
  bool init_downlink(const char* ident, IKIVConfigNode* node);
  void kill_downlinks();
  int32 find_downlink(uint32 key);
  int32 find_downlink(const char* ident);
  void update_downlink_status(__downlink* record);
  void clear_stale_sessions();
  bool init_uplinks();
  bool init_uplink(const char* name, IKIVConfigNode* node);
  void kill_uplinks();
  int32 find_uplink(uint32 cookie);

  // Plug-in hosting (main_plugins.cpp).
  struct plugin_kind;
  bool init_targets();
  bool init_monitors();
  void activate_monitors();
  void kill_monitors();
  void kill_targets();
  bool init_agents();
  void activate_agents();
  void kill_agents();
  using plugin_list = std::vector<std::shared_ptr<plugin_info>>;
  // The plug-in settings of [settings]; before the first plug-in starts.
  void read_plugin_settings();
  // The identity of the component `cid` of `kind` named `name`, as traces
  // name it; null (traced) when there is no memory for it.
  std::shared_ptr<plugin_info> new_plugin_info(const char* kind, const char* name, const char* cid);
  template <typename T>
  bool init_listeners(const plugin_kind& kind, bexInterfaceArray<T>& list, plugin_list& info);
  template <typename T>
  void kill_listeners(const char* kind, bexInterfaceArray<T>& list, plugin_list& info);
  // Starts a queue and its thread for every target that has none.
  bool start_target_queues();
  // Closes every target queue and waits, up to the drain deadline, for
  // each to deliver what it holds; a target whose thread could not finish
  // is taken out of m_targets unshut (its thread keeps it).
  void drain_target_queues();
  // A call into plug-in `index` of `list` (a missing index is reported
  // under a placeholder name), made on the host thread.
  template <typename Call>
  bool host_call(plugin_list& info, uint32 index, const char* operation, Call&& call);
  // Traces the exception being handled as an ERROR that names the listener;
  // only in a catch block. Listeners that keep throwing are traced less often.
  void listener_threw(const char* kind, const char* name, uint64& failures, const char* operation) noexcept;
  void uplink_threw(uint32 index, const char* operation) noexcept;

  // A local source's change that came alone, applied at once by the IPC
  // thread that read it while the worker has nothing queued or in hand (one
  // thread hop less); false when it must be queued instead.
  bool apply_set_if_idle(const char* path, const char* name, IKIVVariant* value);
  bool apply_delete_if_idle(const char* path, const char* name);
  template <typename Apply>
  bool apply_if_idle(Apply apply);
  // The one implementation behind the three families of entry points.
  void queue_set_attribute(const char* path, const char* name, IKIVVariant* value);
  void queue_delete_attribute(const char* path, const char* name);
  void queue_path_item(void (kovad::*func)(__entry&), const char* path);
  void queue_alert(IKOVAAlert* alert);
  // Calls `walk` with the registered viewers, if any, under the viewer
  // lock; in a batch, the lock is kept until end_viewer_batch.
  template <typename Walk>
  void with_viewers(Walk&& walk);
  // Fills m_viewer_walk; false when there is no memory for it.
  bool list_viewers() KIV_REQUIRES(m_viewer_lock);
  void end_viewer_batch();

  // What else may have come in the same read as a source's frame for it to
  // count as alone: a few frames a writer sent together, not a busy stream.
  static constexpr size_t kLoneInputBytes = 512;

  uint32 m_debug_code;
  bexSmartPointer<IKIVConfigNode> m_config;
  bexSmartPointer<IKIVConfigNode> m_settings_node;
  bexSmartPointer<IKIVConfigNode> m_targets_node;
  bexSmartPointer<IKIVConfigNode> m_monitors_node;
  bexSmartPointer<IKIVConfigNode> m_agents_node;
  bexSmartPointer<IKIVConfigNode> m_uplinks_node;
  bexSmartPointer<IKIVConfigNode> m_downlinks_node;
  bexSmartPointer<IKOVACache> m_cache;
  bexSmartPointer<IKIVIpcServer> m_ipc_server;
  kivFastMutex m_viewer_lock;
  bexPointerArray<__viewer> m_viewers KIV_GUARDED_BY(m_viewer_lock);
  // The count of m_viewers, stored under m_viewer_lock by the registry and
  // read without it by the fan-out, which skips the lock while it is 0.
  std::atomic<uint32> m_viewer_count{0};
  uint32 m_next_viewer_key KIV_GUARDED_BY(m_viewer_lock);
  kivFastMutex m_downlink_lock;
  // The records are fixed after start-up; their handler and key fields are
  // guarded by m_downlink_lock.
  bexPointerArray<__downlink> m_downlinks;
  uint32 m_next_downlink_key KIV_GUARDED_BY(m_downlink_lock);
  // The configured roots are reserved in it at start-up; sessions claim and
  // release the other top-level "@" nodes.
  downlink_owners m_downlink_owners;
  bexPointerArray<__uplink> m_uplinks;
  const char* m_connector_class = "kovacore:uplink-conn";
  bexInterfaceArray<IKOVATarget> m_targets;
  bexInterfaceArray<IKOVAAgent> m_agents;
  bexInterfaceArray<IKOVAMonitor> m_monitors;
  uint32 m_drop_action_limit = 65536;
  uint32 m_downlink_node_limit = 10000;
  // Refused writes of local sources, which a peer can send in a loop, are
  // traced a few times a second at most.
  kivDebugLimiter m_refusal_limit;
  // Back-pressure: the queue's length feeds the read gate of the source and
  // uplink endpoints (kovad.conf [settings] work-queue-limit). Declared
  // before the queue, which reports to it until it is destroyed.
  struct __queue_load final : bexFifoLoad {
    kivIpcReadGate gate;
    void fifoInserted(uint32 count) override { gate.Add(count); }
    void fifoHandedOut(uint32 count) override { gate.Remove(count); }
  };
  __queue_load m_queue_load;
  bexDispatchFifo<__entry, const __entry&> m_fifo;
  // The variant each batched set's value is decoded into: worker only.
  bexSmartPointer<IKIVVariant> m_batch_value;
  // Whoever applies changes (the worker, or an IPC thread under the run
  // lock): m_viewer_batch while a batch of sets is applied, whose first
  // change with viewers to tell takes the viewer lock for the rest of it
  // (m_viewer_batch_locked).
  bool m_viewer_batch = false;
  bool m_viewer_batch_locked = false;
  // The viewers of the walk under way, listed under m_viewer_lock (once
  // per batch while it is held for one).
  std::vector<viewer_handler*> m_viewer_walk;
  // Index for index beside m_targets, m_agents and m_monitors: each
  // plug-in's identity and failure count, changed with their arrays.
  // Failures of uplink connectors and viewers are counted by index on the
  // worker thread.
  plugin_list m_target_info;
  plugin_list m_agent_info;
  plugin_list m_monitor_info;
  // Every plug-in identity made, kept until the watchdog has stopped (it
  // may look at one while a call into it ends).
  plugin_list m_plugin_identities;
  // Names slow plug-in calls on the host thread (watched from init_targets
  // to kill_targets), the worker (while RunDaemon runs) and each target's
  // thread (while it runs). Declared before the target queues, which
  // unwatch their threads as they go.
  plugin_watchdog m_watchdog;
  // Index for index beside m_targets: the queue and thread that hands each
  // target its alerts. Made at the end of init_targets, closed by
  // kill_targets; the worker pushes to them and nothing else changes them
  // while it runs.
  std::vector<std::unique_ptr<target_queue>> m_target_queues;
  // Plug-in settings (kovad.conf [settings]), fixed before the first
  // plug-in starts.
  uint32 m_target_queue_limit = 1024;
  std::chrono::milliseconds m_slow_call_threshold{100};
  std::chrono::milliseconds m_target_drain_timeout{5000};
  std::vector<uint64> m_uplink_failures;
  uint64 m_viewer_failures = 0;
};

// The factory the entry point hands to the host.
IKIVDaemonProcess* create_func();
