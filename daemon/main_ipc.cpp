// kovad: the IPC layer: creating and releasing the server, and mapping the
// endpoint names to their handlers.
#include <cstring>
#include <vector>

#include "daemon/main.h"
#include "daemon/source_handler.h"
#include "daemon/uplink_handler.h"
#include "daemon/viewer_handler.h"
#include "system/kova_endpoints.h"

namespace {

// Work items queued before the source and uplink endpoints stop reading;
// they read again once half of it is done.
constexpr uint32 kDefaultWorkQueueLimit = 65536;
constexpr uint32 kDefaultDropActionLimit = 65536;

uint32 ReadLimit(IKIVConfigNode* settings, const char* key, uint32 fallback) {
  uint32 value = fallback;
  if (!settings->GetUInt32(key, value)) return fallback;
  return value;
}

}  // namespace

bool kovad::init_ipc() {
  kivDebugSeq seq(m_debug_code, "init_ipc");
  const uint32 queue_limit = ReadLimit(m_settings_node.get(), "work-queue-limit", kDefaultWorkQueueLimit);
  m_queue_load.gate.SetMarks(queue_limit, queue_limit / 2);
  m_fifo.SetLoad(&m_queue_load);
  m_drop_action_limit = ReadLimit(m_settings_node.get(), "drop-action-limit", kDefaultDropActionLimit);
  kivDebug(m_debug_code, "Creating IPC server object");
  m_ipc_server.Clear();
  if (!kivCreateIpcServer("kovad", &m_ipc_server)) {
    kivDebug(m_debug_code, "FAILED creating IPC server object");
    return false;
  }
  // Sources and downstream daemons wait while the worker is behind; write
  // contexts, the daemon's own writes and viewers are never held back.
  m_ipc_server->SetReadGate(kKovaSourceEndpoint, &m_queue_load.gate);
  m_ipc_server->SetReadGate(kKovaUplinkEndpoint, &m_queue_load.gate);
  // Peers on other hosts may reach only the uplink endpoint (unless kiv.conf
  // lists others), and every refused name gets the daemon's own error.
  const char* const remote[] = {kKovaUplinkEndpoint};
  m_ipc_server->SetRemoteEndpoints(remote, 1);
  m_ipc_server->SetUnknownEndpointError(2, "kovad", 7);
  kivDebug(m_debug_code, "Attaching acceptors");
  if (!m_ipc_server->AttachAcceptor("kovad", static_cast<IKIVIpcAcceptor*>(this))) {
    kivDebug(m_debug_code, "FAILED attaching acceptor");
    return false;
  }
  bool ip_enabled = true;
  if (!m_settings_node->GetBool("ip-enabled", ip_enabled) || ip_enabled) {
    uint16 port = kKovaDefaultIpPort;
    if (!m_settings_node->GetUInt16("ip-port", port)) port = kKovaDefaultIpPort;
    kivDebug(m_debug_code, "Enabling IP listener on port %u", static_cast<unsigned>(port));
    if (!m_ipc_server->EnableIpListener(port)) {
      kivDebug(m_debug_code, "FAILED enabling IP port listener");
      return false;
    }
    kivDebug(m_debug_code, "IP listener enabled OK");
  }
  kivDebug(m_debug_code, "Enabling local listener on '%s'", kKovaLocalEndpoint);
  if (!m_ipc_server->EnableLocalListener(kKovaLocalEndpoint)) {
    kivDebug(m_debug_code, "FAILED enabling local endpoint listener");
    return false;
  }
  kivDebug(m_debug_code, "IPC initialisation complete");
  return true;
}

void kovad::kill_ipc() {
  kivDebugSeq seq(m_debug_code, "kovad");
  if (!m_ipc_server.IsAttached()) return;
  kivDebug(m_debug_code, "Shutting down IPC server");
  m_ipc_server.Release();
  clear_stale_sessions();
}

// Releasing the server ends every connection, which revokes its viewer or
// downlink session. A session still registered afterwards would keep its
// handler, and the daemon the handler holds, alive past shutdown.
void kovad::clear_stale_sessions() {
  // The handlers are released after the locks: a handler's last reference
  // may take the daemon's.
  std::vector<viewer_handler*> viewers;
  {
    kivAutoLockFastMutex lock(m_viewer_lock);
    if (m_viewers.GetCount() > 0) {
      kivDebug(m_debug_code, "WARNING: %u viewer(s) still registered after the IPC server stopped; clearing them",
               m_viewers.GetCount());
      for (uint32 i = 0; i < m_viewers.GetCount(); ++i) viewers.push_back(m_viewers[i]->handler.Detach());
      m_viewers.DeleteAll();
    }
  }
  std::vector<uplink_handler*> downlinks;
  {
    kivAutoLockFastMutex lock(m_downlink_lock);
    for (uint32 i = 0; i < m_downlinks.GetCount(); ++i) {
      __downlink* record = m_downlinks[i];
      if (!record->handler.IsAttached()) continue;
      kivDebug(m_debug_code, "WARNING: downlink <%s> still registered after the IPC server stopped; clearing it",
               record->ident.c_str());
      downlinks.push_back(record->handler.Detach());
      record->key = 0;
    }
  }
  for (viewer_handler* handler : viewers) {
    if (handler != nullptr) handler->Release();
  }
  for (uplink_handler* handler : downlinks) handler->Release();
}
bool kovad::ipcOpenEndpoint(const char* endpoint, IKIVIpcHandler** handler) {
  const char* name = endpoint == nullptr ? "" : endpoint;
  if (std::strcmp(name, kKovaSourceEndpoint) == 0) {
    *handler = new source_handler(this);
    return true;
  }
  if (std::strcmp(name, kKovaViewerEndpoint) == 0) {
    *handler = new viewer_handler(this);
    return true;
  }
  if (std::strcmp(name, kKovaUplinkEndpoint) == 0) {
    *handler = new uplink_handler(this);
    return true;
  }
  kivSetLastError(2, "kovad", 7, name);
  return false;
}
