// viewer_handler and vshell.
#include "daemon/viewer_handler.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

#include "daemon/trace_seq.h"
#include "kovacore/packets.h"
#include "system/kova_endpoints.h"

namespace {

// Shared by every viewer handler; allocating the same name twice gives the
// same code, so concurrent first constructions agree.
std::atomic<uint32> g_debug_code{0};

// Reads 0 until the first viewer_handler is constructed and stores the allocated code. Relaxed
// order is enough, because the number is the only thing passed between threads and no other data
// is published with it.
uint32 DebugCode() { return g_debug_code.load(std::memory_order_relaxed); }

// The innermost fan-out scope of this thread, and the encoding buffers of
// the scopes by nesting depth (a deque keeps them in place as it grows), so
// a shared encoding costs no allocation in the steady state.
thread_local viewer_handler::SharedEncoding* t_shared = nullptr;
thread_local std::deque<std::vector<uint8>> t_shared_buffers;

}  // namespace

// Opens a scope by pushing it on this thread's stack of scopes, linked through m_outer. Only
// pointers are stored and nothing is encoded here, so the caller's objects have to outlive the
// scope.
viewer_handler::SharedEncoding::SharedEncoding(uint32 number, const char* path, const char* name, IKIVVariant* value,
                                               IKOVAAlert* alert)
    : m_outer(t_shared), m_number(number), m_path(path), m_name(name), m_value(value), m_alert(alert) {
  t_shared = this;
}

// Pops the scope. This is right only when scopes end on the thread that opened them and in reverse
// order, as automatic objects do; otherwise t_shared would point at a scope that is gone.
viewer_handler::SharedEncoding::~SharedEncoding() { t_shared = m_outer; }

// True means the notification is dealt with, which includes a handler without a session, where
// nothing is sent. False means the caller has to take the full path through send_notification. The
// first viewer of a change always gets false, since m_quiet is set only once that viewer's packet
// has been framed.
inline bool viewer_handler::send_framed(uint32 number, const char* path, const char* name, IKIVVariant* value,
                                        IKOVAAlert* alert) {
  SharedEncoding* shared = t_shared;
  if (shared == nullptr || !shared->m_quiet || !shared->Is(number, path, name, value, alert)) return false;
  IKIVIpcSession* const session = m_session.get();
  if (session != nullptr) session->SendSharedPacket(shared->m_packet);
  return true;
}

// Takes one of two routes. If the innermost scope describes this very change, the first viewer
// produces the packet and later ones reuse it; otherwise the packet is encoded for this session
// alone. Only the innermost scope is compared, so a change that belongs to an outer scope is
// encoded on its own while an inner one is open.
template <typename Encode, typename Frame>
void viewer_handler::send_notification(uint32 number, const char* path, const char* name, IKIVVariant* value,
                                       IKOVAAlert* alert, Encode encode, Frame frame) {
  // Checked once here: the session is set on activation and never cleared.
  IKIVIpcSession* const session = m_session.get();
  if (session == nullptr) return;
  SharedEncoding* shared = t_shared;
  if (shared != nullptr && shared->Is(number, path, name, value, alert)) {
    // Framing in place is tried first. When it succeeds, m_bytes stays null and no thread buffer
    // is touched, which is why the sending step below asks IsFramed before it looks at m_bytes.
    if (!shared->m_encoded && frame(shared->m_packet)) shared->m_encoded = true;
    if (!shared->m_encoded) {
      // The depth is the number of scopes around this one, so each nested scope has its own
      // buffer. A scope inside two others gets depth 2, and the deque grows to at least 3 buffers.
      // Growing it at the end leaves the outer scopes' m_bytes pointers valid, which a vector
      // would not.
      size_t depth = 0;
      for (const SharedEncoding* outer = shared->m_outer; outer != nullptr; outer = outer->m_outer) ++depth;
      if (t_shared_buffers.size() <= depth) t_shared_buffers.resize(depth + 1);
      shared->m_bytes = &t_shared_buffers[depth];
      shared->m_bytes->clear();
      shared->m_failed = !encode(*shared->m_bytes);
      // Set even when the encoding failed, so that later viewers of the same change do not repeat
      // the attempt; m_failed then makes each of them return without sending.
      shared->m_encoded = true;
      // A packet too large to share is copied to each viewer instead.
      if (!shared->m_failed && shared->m_bytes->size() <= UINT32_MAX) {
        shared->m_packet.Frame(number, shared->m_bytes->data(), static_cast<uint32>(shared->m_bytes->size()));
      }
    }
    if (shared->m_failed) return;
    // Opens the short route of send_framed for the viewers that follow. While the trace is on the
    // flag stays false, so every viewer still passes through its own traced notification.
    if (!shared->m_quiet && shared->m_packet.IsFramed() && !kivDebugEnabled(DebugCode())) shared->m_quiet = true;
    if (shared->m_packet.IsFramed()) {
      session->SendSharedPacket(shared->m_packet);
    } else {
      session->SendPacket(number, shared->m_bytes->data(), static_cast<uint32>(shared->m_bytes->size()));
    }
    return;
  }
  session->SendPacketWith(number, encode);
}

// A key of 0 means not registered; ipcActivate sets it and ipcConnectionLost clears it. Both
// interface entries are cast through IKIVIpcHandler, so they refer to the same base of this
// object.
viewer_handler::viewer_handler(kovad* daemon) : m_api_level(0), m_key(0) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcHandler*>(this)), nullptr);
  x_SetInterface("IKIVIpcHandler", static_cast<IKIVIpcHandler*>(this), nullptr);
  m_daemon.Attach(daemon);
  if (g_debug_code.load(std::memory_order_relaxed) == 0) {
    g_debug_code.store(kivDebugAllocateCode("kova.daemon.viewer-handler"), std::memory_order_relaxed);
  }
}

// A key that is still set means the daemon was never told to revoke this viewer, so
// ipcConnectionLost has to run before the last reference goes.
viewer_handler::~viewer_handler() {
  if (m_key != 0) {
    kivAssertFailed("m_key == 0", "virtual viewer_handler::~viewer_handler()", "daemon/viewer_handler", __LINE__);
  }
}

int viewer_handler::ipcGetEncryptionMode() { return kivIpcEncryptionListener; }
int viewer_handler::ipcGetCompressionMode() { return kivIpcCompressionNone; }

void viewer_handler::ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) {
  min_level = kKovaApiLevel;
  max_level = kKovaApiLevelLatest;
}

// Refuses every attempt, whatever the credentials, and leaves class 1, code 8 as the last error.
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
  // The session has to be attached before RegisterViewer, because from then on the worker thread
  // may call the Notify operations, which read m_session without a lock of their own.
  m_session.Attach(session);
  // A level of 0 is treated as 1, which is below the level that unlocks Sync.
  m_api_level = api_level == 0 ? 1 : api_level;
  m_key = m_daemon->RegisterViewer(this);
  kivDebug(DebugCode(), "SUCCESS ipcActivate()");
  return true;
}

// Clearing the key makes a second call harmless and satisfies the destructor's check. m_session
// stays attached, since the worker may still be reading it.
void viewer_handler::ipcConnectionLost() {
  kivDebugSeq seq(DebugCode(), "ipcConnectionLost");
  if (m_key != 0) {
    m_daemon->RevokeViewer(m_key);
    m_key = 0;
  }
}

void viewer_handler::ipcHandlePacket(uint32 packet, IKIVDataSource* data) {
  kivDebugSeq seq(DebugCode(), "ipcHandlePacket", "packet=%u", packet);
  // On a session below the latest level a Sync packet falls through to the unrecognised case: it
  // is traced and dropped, and the connection stays open.
  if (m_api_level >= kKovaApiLevelLatest && packet == static_cast<uint32>(kovaViewerRequest::Sync)) {
    uint64 token = 0;
    if (!kovaReadSyncPacket(data, token)) {
      // A viewer has no packet that could carry the error: it waits for its
      // Synced in vain, and the trace says why.
      m_trace_limit.Debug(DebugCode(), "ERROR Packet %u (Sync) could not be decoded", packet);
      return;
    }
    // Only queues the request. The reply is sent later through NotifySynced, so it cannot overtake
    // changes queued earlier.
    m_daemon->QueueViewerSync(this, token);
    return;
  }
  m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
}

// No transaction is supported: each fails with class 1, code 11, and neither request nor reply is
// touched.
bool viewer_handler::ipcHandleTransaction(uint32 packet, IKIVDataSource*, IKIVDataSink*) {
  m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
  kivSetLastError(1, "kovad", 11);
  return false;
}

// The pattern of the Notify operations: try the frame already made, and only then pay for tracing
// and encoding. Arguments a packet does not use are passed as null, and the scope must have been
// opened with the same nulls and the same pointers, because Is compares addresses and not text.
void viewer_handler::NotifyCreateContainer(const char* path) {
  if (send_framed(static_cast<uint32>(kovaViewerPacket::CreateContainer), path, nullptr, nullptr, nullptr)) return;
  KOVAD_TRACE_SEQ(seq, DebugCode(), "NotifyCreateContainer", "%s", path);
  send_notification(static_cast<uint32>(kovaViewerPacket::CreateContainer), path, nullptr, nullptr, nullptr,
                    [&](std::vector<uint8>& out) { return kovaAppendPathPacket(out, path); });
}

void viewer_handler::NotifyDeleteContainer(const char* path) {
  if (send_framed(static_cast<uint32>(kovaViewerPacket::DeleteContainer), path, nullptr, nullptr, nullptr)) return;
  KOVAD_TRACE_SEQ(seq, DebugCode(), "NotifyDeleteContainer", "%s", path);
  send_notification(static_cast<uint32>(kovaViewerPacket::DeleteContainer), path, nullptr, nullptr, nullptr,
                    [&](std::vector<uint8>& out) { return kovaAppendPathPacket(out, path); });
}

void viewer_handler::NotifySetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (send_framed(static_cast<uint32>(kovaViewerPacket::SetAttribute), path, name, value, nullptr)) return;
  notify_set_attribute(path, name, value);
}

// Out of line, so that the fan-out's common step above costs no more than
// its own few instructions.
__attribute__((noinline)) void viewer_handler::notify_set_attribute(const char* path, const char* name,
                                                                    IKIVVariant* value) {
  KOVAD_TRACE_SEQ(seq, DebugCode(), "NotifySetAttribute", "%s.%s", path, name);
  send_notification(
      static_cast<uint32>(kovaViewerPacket::SetAttribute), path, name, value, nullptr,
      [&](std::vector<uint8>& out) { return kovaAppendSetAttributePacket(out, path, name, value); },
      [&](kivIpcSharedPacket& packet) {
        // Sizing fills `sized`, which the store step then writes from, so the reserved space fits
        // exactly. Each false return comes before anything is stored and sends send_notification
        // to its encoding fallback.
        kovaSizedSetAttribute sized;
        if (!kovaSizeSetAttributePacket(path, name, value, sized) || sized.size > UINT32_MAX) return false;
        uint8* data = packet.Reserve(static_cast<uint32>(kovaViewerPacket::SetAttribute), static_cast<uint32>(sized.size));
        if (data == nullptr) return false;
        kovaStoreSetAttributePacket(sized, data);
        return true;
      });
}

// `path` must be followed by a terminating null, although it is a view: the fallbacks pass
// path.data() on as a C string.
void viewer_handler::ReplaySetAttribute(kivIpcSharedPacket& frame, std::string_view path, const char* name,
                                        IKIVVariant* value) {
  IKIVIpcSession* const session = m_session.get();
  if (session == nullptr) return;
  kovaSizedSetAttribute sized;
  const std::string_view name_view(name == nullptr ? "" : name);
  if (kivDebugEnabled(DebugCode()) || !kovaSizeSetAttributePacket(path, name_view, value, sized) ||
      sized.size > UINT32_MAX) {
    notify_set_attribute(path.data(), name, value);
    return;
  }
  constexpr uint32 kNumber = static_cast<uint32>(kovaViewerPacket::SetAttribute);
  uint8* data = frame.Reserve(kNumber, static_cast<uint32>(sized.size));
  if (data == nullptr) {  // too large to share: encoded on its own
    notify_set_attribute(path.data(), name, value);
    return;
  }
  kovaStoreSetAttributePacket(sized, data);
  session->SendSharedPacket(frame);
}

bool viewer_handler::ReplayTraced() { return kivDebugEnabled(DebugCode()); }

// Adds the creation to the run instead of sending it at once, so it reaches the viewer when the
// run is flushed.
void viewer_handler::ReplayCreateContainer(kivIpcPacketRun& run, const char* path) {
  if (run.Failed()) return;
  const std::string_view p(path == nullptr ? "" : path);
  constexpr uint32 kNumber = static_cast<uint32>(kovaViewerPacket::CreateContainer);
  const size_t size = kovaSizePathPacket(p);
  uint8* data = size <= UINT32_MAX ? run.Reserve(kNumber, static_cast<uint32>(size)) : nullptr;
  if (data == nullptr) {  // too large to share: sent on its own, in its place
    // The run goes out first, or the viewer would get this creation ahead of frames reserved
    // before it.
    run.Flush();
    NotifyCreateContainer(path);
    return;
  }
  kovaStorePathPacket(p, data);
}

void viewer_handler::ReplayAttributes(kivIpcPacketRun& run, std::string_view path,
                                      const kovaCacheAttribute* attributes, uint32 count) {
  constexpr uint32 kNumber = static_cast<uint32>(kovaViewerPacket::SetAttribute);
  // Failed is asked again before each attribute, so a viewer lost in the middle of a large
  // container stops the encoding there.
  for (uint32 i = 0; i < count && !run.Failed(); ++i) {
    const kovaCacheAttribute& a = attributes[i];
    const size_t size = kovaSizeSetAttributePacket(path, a);
    uint8* data = size <= UINT32_MAX ? run.Reserve(kNumber, static_cast<uint32>(size)) : nullptr;
    if (data != nullptr) {
      kovaStoreSetAttributePacket(path, a, data);
      continue;
    }
    // Too large to share: sent on its own, in its place.
    run.Flush();
    IKIVIpcSession* const session = m_session.get();
    if (session == nullptr) return;
    session->SendPacketWith(kNumber, [&](std::vector<uint8>& out) {
      kovaAppendSetAttributePacket(out, path, a);
      return true;
    });
  }
}

void viewer_handler::NotifyDeleteAttribute(const char* path, const char* name) {
  if (send_framed(static_cast<uint32>(kovaViewerPacket::DeleteAttribute), path, name, nullptr, nullptr)) return;
  KOVAD_TRACE_SEQ(seq, DebugCode(), "NotifyDeleteAttribute", "%s.%s", path, name);
  send_notification(static_cast<uint32>(kovaViewerPacket::DeleteAttribute), path, name, nullptr, nullptr,
                    [&](std::vector<uint8>& out) { return kovaAppendPathNamePacket(out, path, name); });
}

// An alert has no path or name, so the scope is matched by packet number and alert object alone.
void viewer_handler::NotifyRaiseAlert(IKOVAAlert* alert) {
  if (send_framed(static_cast<uint32>(kovaViewerPacket::RaiseAlert), nullptr, nullptr, nullptr, alert)) return;
  send_notification(static_cast<uint32>(kovaViewerPacket::RaiseAlert), nullptr, nullptr, nullptr, alert,
                    [&](std::vector<uint8>& out) { return kovaAppendAlertPacket(out, alert); });
}

// Bypasses the shared encoding, because the token belongs to one viewer's request.
void viewer_handler::NotifySynced(uint64 token) {
  IKIVIpcSession* const session = m_session.get();
  if (session == nullptr) return;
  session->SendPacketWith(static_cast<uint32>(kovaViewerPacket::Synced),
                          [&](std::vector<uint8>& out) { return kovaAppendSyncPacket(out, token); });
}

// The trace is sampled once, so Runs gives the same answer for the whole replay even if tracing is
// switched meanwhile.
vshell::vshell(viewer_handler* handler)
    : m_runs(!viewer_handler::ReplayTraced()), m_run(handler == nullptr ? nullptr : handler->Session()) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKOVACacheContext*>(this)), nullptr);
  x_SetInterface("IKOVACacheContext", static_cast<IKOVACacheContext*>(this), nullptr);
  x_SetInterface("IKOVACacheReplay", static_cast<IKOVACacheReplay*>(this), nullptr);
  m_handler.Attach(handler);
}

// Whatever does not go through the run follows what the run holds.
void vshell::cacheCreateContainer(const char* path) {
  // cacheSetAttribute compares path pointers, not text. A new container's path could arrive at the
  // same address with other text, and without this reset the old view would be used for it.
  m_path = nullptr;  // the next attributes' path is measured again
  if (m_runs) {
    m_handler->ReplayCreateContainer(m_run, path);
    return;
  }
  m_run.Flush();
  m_handler->NotifyCreateContainer(path);
}
void vshell::cacheDeleteContainer(const char* path) {
  m_run.Flush();
  m_handler->NotifyDeleteContainer(path);
}
// Measures the path only when the pointer changes: five attributes in a row with the same path
// pointer cost one length computation. The run is flushed first, since this frame is sent
// directly.
void vshell::cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  m_run.Flush();
  if (path != m_path) {
    m_path = path;
    m_path_view = path == nullptr ? "" : path;
  }
  m_handler->ReplaySetAttribute(m_frame, m_path_view, name, value);
}
void vshell::cacheDeleteAttribute(const char* path, const char* name) {
  m_run.Flush();
  m_handler->NotifyDeleteAttribute(path, name);
}
// Needs no flush, because these attributes join the run behind the frames it already holds. The
// length comes from the caller, so m_path is not involved.
void vshell::cacheReplayAttributes(const char* path, uint32 path_length, const kovaCacheAttribute* attributes,
                                   uint32 count) {
  m_handler->ReplayAttributes(m_run, std::string_view(path, path_length), attributes, count);
}
