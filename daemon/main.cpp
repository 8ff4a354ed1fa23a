// kovad: construction, reference counting, start-up, the worker loop, the
// stop request and shutdown.
#include "daemon/main.h"
#include "daemon/set_batch.h"

#include <memory>
#include <utility>

#include "daemon/uplink_handler.h"
#include "daemon/viewer_handler.h"

// ---------------------------------------------------------------------------
// Work items

namespace {

// Assigns a counted reference the way a holder's Attach does, but lets an
// empty source empty the target without reporting.
template <typename T>
void AssignRef(bexSmartPointer<T>& to, const bexSmartPointer<T>& from) {
  if (to.get() == from.get()) return;
  if (from.IsAttached()) {
    to.Attach(from.get());
  } else {
    to.Clear();
  }
}

template <typename T>
void MoveRef(bexSmartPointer<T>& to, bexSmartPointer<T>& from) {
  if (std::addressof(to) == std::addressof(from)) return;
  to.Clear();
  T* p = from.Detach();
  if (p != nullptr) to.AttachNew(p);
}

}  // namespace

kovad::__entry::__entry() : func(nullptr), cookie(0), token(0) {}

kovad::__entry::~__entry() = default;

kovad::__entry::__entry(const __entry& other) : func(nullptr), cookie(0), token(0) { *this = other; }

kovad::__entry& kovad::__entry::operator=(const __entry& other) {
  if (this == &other) return *this;
  func = other.func;
  cookie = other.cookie;
  token = other.token;
  path = other.path;
  name = other.name;
  AssignRef(value, other.value);
  AssignRef(alert, other.alert);
  AssignRef(viewer, other.viewer);
  link_id = other.link_id;
  AssignRef(batch, other.batch);
  return *this;
}

kovad::__entry::__entry(__entry&& other) noexcept : func(nullptr), cookie(0), token(0) {
  *this = std::move(other);
}

kovad::__entry& kovad::__entry::operator=(__entry&& other) noexcept {
  if (this == &other) return *this;
  func = other.func;
  cookie = other.cookie;
  token = other.token;
  path = std::move(other.path);
  name = std::move(other.name);
  MoveRef(value, other.value);
  MoveRef(alert, other.alert);
  MoveRef(viewer, other.viewer);
  link_id = std::move(other.link_id);
  MoveRef(batch, other.batch);
  return *this;
}

// ---------------------------------------------------------------------------
// Construction and reference counting

kovad::kovad()
    : m_debug_code(0),
      m_next_viewer_key(0),
      m_next_downlink_key(0),
      m_watchdog(kivDebugAllocateCode("kova.daemon.main")) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVDaemonProcess*>(this)), nullptr);
  x_SetInterface("IKIVDaemonProcess", static_cast<IKIVDaemonProcess*>(this), nullptr);
  x_SetInterface("IKOVADaemon", static_cast<IKOVADaemon*>(this), nullptr);
  m_debug_code = kivDebugAllocateCode("kova.daemon.main");
  m_next_viewer_key = 1;
  m_next_downlink_key = 1;
}

// Members are released in reverse declaration order: the queue first, then
// the plug-in lists, link records, viewers, the IPC server, the cache and the
// configuration nodes.
kovad::~kovad() = default;

uint32 kovad::AddRef() { return object_AddRef(); }
uint32 kovad::Release() { return object_Release(); }
bool kovad::QueryInterface(const char* name, void** out) { return object_QueryInterface(name, out); }

IKIVDaemonProcess* create_func() { return new kovad; }

// ---------------------------------------------------------------------------
// IKIVDaemonProcess

int kovad::getver_IKIVDaemonProcess() { return 1; }

void kovad::GetDaemonInfo(kiv_daemon_info& info) {
  info.name.Set("kovad");
  info.display_name.LoadString("kovad", 5);
  info.description.LoadString("kovad", 6);
  info.privileged = true;
}

bool kovad::Initialise(kivStringArray& args, IKIVProgressSink* sink) {
  kivDebugSeq seq(m_debug_code, "Initialise");
  struct Step {
    const char* progress;
    bool (kovad::*run)();
    const char* failure;
  };
  static const Step kSteps[] = {
      {"Initialising infrastructure", &kovad::init_infrastructure, "FAIL init_infrastructure() returned false"},
      {"Loading configuration", &kovad::load_config, "FAIL load_config() returned false"},
      {"Initialising cache", &kovad::init_cache, "FAIL init_cache() returned false"},
      {"Initialising targets", &kovad::init_targets, "FAIL init_targets() returned false"},
      {"Initialising agents", &kovad::init_agents, "FAIL init_agents() returned false"},
      {"Initialising monitors", &kovad::init_monitors, "FAIL init_monitors() returned false"},
      {"Initialising downlinks", &kovad::init_downlinks, "FAIL init_downlinks() returned false"},
      {"Initialising uplinks", &kovad::init_uplinks, "FAIL init_uplinks() returned false"},
      {"Initialising IPC layer", &kovad::init_ipc, "FAIL init_ipc() returned false"},
  };
  for (const Step& step : kSteps) {
    sink->ReportProgress(step.progress);
    if (!(this->*step.run)()) {
      kivDebug(m_debug_code, "%s", step.failure);
      return false;
    }
  }
  // Monitors start once the IPC layer is up; agents, which produce data,
  // start last.
  sink->ReportProgress("Activating monitors");
  activate_monitors();
  // The daemon's own local state needs no work: its status attributes are
  // written by the link registries as they start.
  sink->ReportProgress("Generating local state data");
  sink->ReportProgress("Activating agents");
  activate_agents();
  publish_status();
  return true;
}

void kovad::Shutdown(IKIVProgressSink* sink) {
  kivDebugSeq seq(m_debug_code, "Shutdown");
  sink->ReportProgress("Shutting down IPC");
  kill_ipc();
  sink->ReportProgress("Shutting down agents");
  kill_agents();
  sink->ReportProgress("Shutting down monitors");
  kill_monitors();
  sink->ReportProgress("Shutting down targets");
  kill_targets();
  sink->ReportProgress("Shutting down uplinks");
  kill_uplinks();
  sink->ReportProgress("Shutting down downlinks");
  kill_downlinks();
  sink->ReportProgress("Shutting down cache");
  kill_cache();
  m_fifo.Empty();
  sink->ReportProgress("Shutting down");
}

void kovad::SignalStop() {
  kivDebugSeq seq(m_debug_code, "SignalStop");
  m_fifo.Insert(__entry());
}

// The change is made under the queue's run lock, so it is ordered with the
// worker's items exactly as if it had been queued, and it happens only when
// the worker has nothing to do: a lone change is applied and its viewers'
// notifications written by the IPC thread that read it, with no wake-up of
// the worker in between. The frames of a large read are queued, so a busy
// stream still goes to the worker and the reading thread goes on parsing.
template <typename Apply>
bool kovad::apply_if_idle(Apply apply) {
  if (!ArrivedAlone()) return false;
  return m_fifo.RunIfIdle([&] {
    kivIpcDeferSends(true);
    apply();
    kivIpcDeferSends(false);  // writes what the change sent
  });
}

bool kovad::apply_set_if_idle(const char* path, const char* name, IKIVVariant* value) {
  return apply_if_idle([&] { m_cache->SetAttribute(path, name, value); });
}

bool kovad::apply_delete_if_idle(const char* path, const char* name) {
  return apply_if_idle([&] { m_cache->DeleteAttribute(path, name); });
}

void kovad::RunDaemon() {
  kivDebug(m_debug_code, "Begin RunDaemon() - this will not exit until shutdown");
  m_cache->SetContext(static_cast<IKOVACacheContext*>(this));
  // Notifications to viewers are gathered while the worker has queued items
  // in hand and written when it runs out, so a burst of changes reaches each
  // viewer in a few large writes while a lone change goes out at once.
  kivIpcDeferSends(true);
  // Plug-ins are promised every change call on this thread, so with a
  // monitor loaded every change goes through the queue.
  m_fifo.SetInline(m_monitors.GetCount() == 0);
  // Monitor calls on this thread are timed by the watchdog while the loop
  // runs.
  m_watchdog.Watch(&t_kivCall);
  // Each item is handled where it lies in its queue node and destroyed with
  // the node, which drops its references.
  while (m_fifo.RemoveWith([this](__entry& item) {
    if (item.func == nullptr) {
      kivDebug(m_debug_code, "Dequeued shutdown instruction... breaking loop");
      m_fifo.SetInline(false);
      return false;
    }
    (this->*item.func)(item);
    if (!m_fifo.HasTakenItems()) kivIpcFlushDeferredSends();
    return true;
  })) {
  }
  kivIpcDeferSends(false);
  m_watchdog.Unwatch(&t_kivCall);
  kivDebug(m_debug_code, "DONE RunDaemon() - exitting to perform daemon shutdown");
}

bool kovad::IsServiceInstalled(const char* name, bool& installed) {
  kivDebugSeq seq(m_debug_code, "IsServiceInstalled", "name=%s", name == nullptr ? "" : name);
  return kivServiceExists(name, installed);
}
