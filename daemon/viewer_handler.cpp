// viewer_handler and vshell.
#include "daemon/viewer_handler.h"

#include <atomic>
#include <vector>

#include "kovacore/packets.h"
#include "system/kova_endpoints.h"

namespace {

// Shared by every viewer handler; allocating the same name twice gives the
// same code, so concurrent first constructions agree.
std::atomic<uint32> g_debug_code{0};

uint32 DebugCode() { return g_debug_code.load(std::memory_order_relaxed); }

// Notifications are encoded into one buffer per thread, reused for every
// packet, so a notification costs no allocation in the steady state. While a
// SharedEncoding lives, the buffer holds the change's packet once encoded.
struct Scratch {
  std::vector<uint8> buffer;
  int shared_depth = 0;
  bool shared_valid = false;
  uint32 shared_number = 0;
};
thread_local Scratch t_scratch;

}  // namespace

viewer_handler::SharedEncoding::SharedEncoding() {
  if (t_scratch.shared_depth++ == 0) t_scratch.shared_valid = false;
}

viewer_handler::SharedEncoding::~SharedEncoding() {
  if (--t_scratch.shared_depth == 0) t_scratch.shared_valid = false;
}

template <typename Encode>
void viewer_handler::send_notification(uint32 number, Encode encode) {
  Scratch& scratch = t_scratch;
  const bool shared = scratch.shared_depth > 0;
  if (!shared || !scratch.shared_valid || scratch.shared_number != number) {
    scratch.buffer.clear();
    encode(scratch.buffer);
    scratch.shared_valid = shared;
    scratch.shared_number = number;
  }
  if (m_session.IsAttached()) {
    m_session->SendPacket(number, scratch.buffer.data(), static_cast<uint32>(scratch.buffer.size()));
  }
}

viewer_handler::viewer_handler(kovad* daemon) : m_api_level(0), m_key(0) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcHandler*>(this)), nullptr);
  x_SetInterface("IKIVIpcHandler", static_cast<IKIVIpcHandler*>(this), nullptr);
  m_daemon.Attach(daemon);
  if (g_debug_code.load(std::memory_order_relaxed) == 0) {
    g_debug_code.store(kivDebugAllocateCode("kova.daemon.viewer-handler"), std::memory_order_relaxed);
  }
}

viewer_handler::~viewer_handler() {
  if (m_key != 0) {
    kivAssertFailed("m_key == 0", "virtual viewer_handler::~viewer_handler()", "daemon/viewer_handler", __LINE__);
  }
}

int viewer_handler::ipcGetEncryptionMode() { return kivIpcEncryptionListener; }
int viewer_handler::ipcGetCompressionMode() { return kivIpcCompressionNone; }

void viewer_handler::ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) {
  min_level = kKovaApiLevel;
  max_level = kKovaApiLevel;
}

bool viewer_handler::ipcAuthenticate(const ipc_auth_info&) {
  kivDebugSeq seq(DebugCode(), "ipcAuthenticate");
  kivDebug(DebugCode(), "FAIL Authentication not supported (yet)");
  kivSetLastError(1, "kovad", 8);
  return false;
}

bool viewer_handler::ipcActivate(IKIVIpcSession* session, uint32 api_level) {
  kivDebugSeq seq(DebugCode(), "ipcActivate", "api_level=%u", api_level);
  if (m_session.IsAttached()) {
    kivAssertFailed("!m_session.IsAttached()", "virtual bool viewer_handler::ipcActivate(IKIVIpcSession*, uint32)",
                    "daemon/viewer_handler", __LINE__);
  }
  m_session.Attach(session);
  m_api_level = api_level == 0 ? 1 : api_level;
  m_key = m_daemon->RegisterViewer(this);
  kivDebug(DebugCode(), "SUCCESS ipcActivate()");
  return true;
}

void viewer_handler::ipcConnectionLost() {
  kivDebugSeq seq(DebugCode(), "ipcConnectionLost");
  if (m_key != 0) {
    m_daemon->RevokeViewer(m_key);
    m_key = 0;
  }
}

void viewer_handler::ipcHandlePacket(uint32 packet, IKIVDataSource*) {
  kivDebugSeq seq(DebugCode(), "ipcHandlePacket", "packet=%u", packet);
  kivDebug(DebugCode(), "ERROR Packet %u not recognised", packet);
}

bool viewer_handler::ipcHandleTransaction(uint32 packet, IKIVDataSource*, IKIVDataSink*) {
  kivDebug(DebugCode(), "ERROR Packet %u not recognised", packet);
  kivSetLastError(1, "kovad", 11);
  return false;
}

void viewer_handler::NotifyCreateContainer(const char* path) {
  kivDebugSeq seq(DebugCode(), "NotifyCreateContainer", "%s", path);
  send_notification(static_cast<uint32>(kovaViewerPacket::CreateContainer),
                    [&](std::vector<uint8>& out) { kovaAppendPathPacket(out, path); });
}

void viewer_handler::NotifyDeleteContainer(const char* path) {
  kivDebugSeq seq(DebugCode(), "NotifyDeleteContainer", "%s", path);
  send_notification(static_cast<uint32>(kovaViewerPacket::DeleteContainer),
                    [&](std::vector<uint8>& out) { kovaAppendPathPacket(out, path); });
}

void viewer_handler::NotifySetAttribute(const char* path, const char* name, IKIVVariant* value) {
  kivDebugSeq seq(DebugCode(), "NotifySetAttribute", "%s.%s", path, name);
  send_notification(static_cast<uint32>(kovaViewerPacket::SetAttribute),
                    [&](std::vector<uint8>& out) { kovaAppendSetAttributePacket(out, path, name, value); });
}

void viewer_handler::NotifyDeleteAttribute(const char* path, const char* name) {
  kivDebugSeq seq(DebugCode(), "NotifyDeleteAttribute", "%s.%s", path, name);
  send_notification(static_cast<uint32>(kovaViewerPacket::DeleteAttribute),
                    [&](std::vector<uint8>& out) { kovaAppendPathNamePacket(out, path, name); });
}

void viewer_handler::NotifyRaiseAlert(IKOVAAlert* alert) {
  send_notification(static_cast<uint32>(kovaViewerPacket::RaiseAlert),
                    [&](std::vector<uint8>& out) { kovaAppendAlertPacket(out, alert); });
}

vshell::vshell(viewer_handler* handler) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKOVACacheContext*>(this)), nullptr);
  x_SetInterface("IKOVACacheContext", static_cast<IKOVACacheContext*>(this), nullptr);
  m_handler.Attach(handler);
}

void vshell::cacheCreateContainer(const char* path) { m_handler->NotifyCreateContainer(path); }
void vshell::cacheDeleteContainer(const char* path) { m_handler->NotifyDeleteContainer(path); }
void vshell::cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  m_handler->NotifySetAttribute(path, name, value);
}
void vshell::cacheDeleteAttribute(const char* path, const char* name) {
  m_handler->NotifyDeleteAttribute(path, name);
}
