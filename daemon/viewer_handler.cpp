// viewer_handler and vshell.
#include "daemon/viewer_handler.h"

#include <atomic>
#include <vector>

#include "system/kova_endpoints.h"

namespace {

// Shared by every viewer handler; allocating the same name twice gives the
// same code, so concurrent first constructions agree.
std::atomic<uint32> g_debug_code{0};

// Notifications are encoded into one buffer per thread, reused for every
// packet, so a notification costs no allocation in the steady state.
std::vector<uint8>& ScratchBuffer() {
  thread_local std::vector<uint8> buffer;
  buffer.clear();
  return buffer;
}

}  // namespace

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
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "ipcAuthenticate");
  kivDebug(g_debug_code.load(std::memory_order_relaxed), "FAIL Authentication not supported (yet)");
  kivSetLastError(1, "kovad", 8);
  return false;
}

bool viewer_handler::ipcActivate(IKIVIpcSession* session, uint32 api_level) {
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "ipcActivate", "api_level=%u", api_level);
  if (m_session.IsAttached()) {
    kivAssertFailed("!m_session.IsAttached()", "virtual bool viewer_handler::ipcActivate(IKIVIpcSession*, uint32)",
                    "daemon/viewer_handler", __LINE__);
  }
  m_session.Attach(session);
  m_api_level = api_level == 0 ? 1 : api_level;
  m_key = m_daemon->RegisterViewer(this);
  kivDebug(g_debug_code.load(std::memory_order_relaxed), "SUCCESS ipcActivate()");
  return true;
}

void viewer_handler::ipcConnectionLost() {
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "ipcConnectionLost");
  if (m_key != 0) {
    m_daemon->RevokeViewer(m_key);
    m_key = 0;
  }
}

void viewer_handler::ipcHandlePacket(uint32 packet, IKIVDataSource*) {
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "ipcHandlePacket", "packet=%u", packet);
  kivDebug(g_debug_code.load(std::memory_order_relaxed), "ERROR Packet %u not recognised", packet);
}

bool viewer_handler::ipcHandleTransaction(uint32 packet, IKIVDataSource*, IKIVDataSink*) {
  kivDebug(g_debug_code.load(std::memory_order_relaxed), "ERROR Packet %u not recognised", packet);
  kivSetLastError(1, "kovad", 11);
  return false;
}

void viewer_handler::NotifyCreateContainer(const char* path) {
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "NotifyCreateContainer", "%s", path);
  std::vector<uint8>& buffer = ScratchBuffer();
  kivBufferDataSink sink(buffer);
  sink.WriteString(path, -1);
  if (m_session.IsAttached()) m_session->SendPacket(1, buffer.data(), static_cast<uint32>(buffer.size()));
}

void viewer_handler::NotifyDeleteContainer(const char* path) {
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "NotifyDeleteContainer", "%s", path);
  std::vector<uint8>& buffer = ScratchBuffer();
  kivBufferDataSink sink(buffer);
  sink.WriteString(path, -1);
  if (m_session.IsAttached()) m_session->SendPacket(2, buffer.data(), static_cast<uint32>(buffer.size()));
}

void viewer_handler::NotifySetAttribute(const char* path, const char* name, IKIVVariant* value) {
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "NotifySetAttribute", "%s.%s", path, name);
  std::vector<uint8>& buffer = ScratchBuffer();
  kivBufferDataSink sink(buffer);
  sink.WriteString(path, -1);
  sink.WriteString(name, -1);
  value->WriteTo(&sink);
  if (m_session.IsAttached()) m_session->SendPacket(3, buffer.data(), static_cast<uint32>(buffer.size()));
}

void viewer_handler::NotifyDeleteAttribute(const char* path, const char* name) {
  kivDebugSeq seq(g_debug_code.load(std::memory_order_relaxed), "NotifyDeleteAttribute", "%s.%s", path, name);
  std::vector<uint8>& buffer = ScratchBuffer();
  kivBufferDataSink sink(buffer);
  sink.WriteString(path, -1);
  sink.WriteString(name, -1);
  if (m_session.IsAttached()) m_session->SendPacket(4, buffer.data(), static_cast<uint32>(buffer.size()));
}

void viewer_handler::NotifyRaiseAlert(IKOVAAlert* alert) {
  std::vector<uint8>& buffer = ScratchBuffer();
  kivBufferDataSink sink(buffer);
  alert->WriteTo(&sink);
  if (m_session.IsAttached()) m_session->SendPacket(5, buffer.data(), static_cast<uint32>(buffer.size()));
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
