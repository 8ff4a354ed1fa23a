// viewer_handler and vshell.
#include "daemon/viewer_handler.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "kovacore/packets.h"
#include "system/kova_endpoints.h"

namespace {

// Shared by every viewer handler; allocating the same name twice gives the
// same code, so concurrent first constructions agree.
std::atomic<uint32> g_debug_code{0};

uint32 DebugCode() { return g_debug_code.load(std::memory_order_relaxed); }

// Notifications are encoded into buffers of the thread, reused for every
// packet, so a notification costs no allocation in the steady state. Each
// SharedEncoding scope has a slot that holds the encoded packet of its change
// with the fields it was encoded from (the value and the alert held by
// reference, so their addresses cannot be taken by another while compared).
struct SharedSlot {
  std::vector<uint8> buffer;
  bool valid = false;
  uint32 number = 0;
  std::string path;
  std::string name;
  bexSmartPointer<IKIVVariant> value;
  bexSmartPointer<IKOVAAlert> alert;

  bool Matches(uint32 n, const char* p, const char* nm, IKIVVariant* v, IKOVAAlert* a) const {
    return valid && number == n && value.get() == v && alert.get() == a && path == (p == nullptr ? "" : p) &&
           name == (nm == nullptr ? "" : nm);
  }
  void Reset() {
    valid = false;
    value.Clear();
    alert.Clear();
  }
};

struct Scratch {
  std::vector<uint8> buffer;   // notifications that are not shared
  std::deque<SharedSlot> slots;  // one per open scope; a deque keeps them in place
  size_t depth = 0;
};
thread_local Scratch t_scratch;

}  // namespace

viewer_handler::SharedEncoding::SharedEncoding() {
  Scratch& scratch = t_scratch;
  if (scratch.slots.size() <= scratch.depth) scratch.slots.emplace_back();
  scratch.slots[scratch.depth++].Reset();
}

viewer_handler::SharedEncoding::~SharedEncoding() {
  Scratch& scratch = t_scratch;
  if (scratch.depth > 0) scratch.slots[--scratch.depth].Reset();
}

template <typename Encode>
void viewer_handler::send_notification(uint32 number, const char* path, const char* name, IKIVVariant* value,
                                       IKOVAAlert* alert, Encode encode) {
  Scratch& scratch = t_scratch;
  std::vector<uint8>* bytes = &scratch.buffer;
  if (scratch.depth > 0) {
    SharedSlot& slot = scratch.slots[scratch.depth - 1];
    if (slot.Matches(number, path, name, value, alert)) {
      bytes = &slot.buffer;
    } else if (!slot.valid) {
      // The first notification in the scope names the change it shares.
      slot.buffer.clear();
      encode(slot.buffer);
      slot.valid = true;
      slot.number = number;
      slot.path.assign(path == nullptr ? "" : path);
      slot.name.assign(name == nullptr ? "" : name);
      if (value != nullptr) slot.value.Attach(value);
      if (alert != nullptr) slot.alert.Attach(alert);
      bytes = &slot.buffer;
    }
  }
  if (bytes == &scratch.buffer) {
    scratch.buffer.clear();
    encode(scratch.buffer);
  }
  if (m_session.IsAttached()) {
    m_session->SendPacket(number, bytes->data(), static_cast<uint32>(bytes->size()));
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
  m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
}

bool viewer_handler::ipcHandleTransaction(uint32 packet, IKIVDataSource*, IKIVDataSink*) {
  m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
  kivSetLastError(1, "kovad", 11);
  return false;
}

void viewer_handler::NotifyCreateContainer(const char* path) {
  kivDebugSeq seq(DebugCode(), "NotifyCreateContainer", "%s", path);
  send_notification(static_cast<uint32>(kovaViewerPacket::CreateContainer), path, nullptr, nullptr, nullptr,
                    [&](std::vector<uint8>& out) { kovaAppendPathPacket(out, path); });
}

void viewer_handler::NotifyDeleteContainer(const char* path) {
  kivDebugSeq seq(DebugCode(), "NotifyDeleteContainer", "%s", path);
  send_notification(static_cast<uint32>(kovaViewerPacket::DeleteContainer), path, nullptr, nullptr, nullptr,
                    [&](std::vector<uint8>& out) { kovaAppendPathPacket(out, path); });
}

void viewer_handler::NotifySetAttribute(const char* path, const char* name, IKIVVariant* value) {
  kivDebugSeq seq(DebugCode(), "NotifySetAttribute", "%s.%s", path, name);
  send_notification(static_cast<uint32>(kovaViewerPacket::SetAttribute), path, name, value, nullptr,
                    [&](std::vector<uint8>& out) { kovaAppendSetAttributePacket(out, path, name, value); });
}

void viewer_handler::NotifyDeleteAttribute(const char* path, const char* name) {
  kivDebugSeq seq(DebugCode(), "NotifyDeleteAttribute", "%s.%s", path, name);
  send_notification(static_cast<uint32>(kovaViewerPacket::DeleteAttribute), path, name, nullptr, nullptr,
                    [&](std::vector<uint8>& out) { kovaAppendPathNamePacket(out, path, name); });
}

void viewer_handler::NotifyRaiseAlert(IKOVAAlert* alert) {
  send_notification(static_cast<uint32>(kovaViewerPacket::RaiseAlert), nullptr, nullptr, nullptr, alert,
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
