// source_handler.
#include "daemon/source_handler.h"

#include <atomic>
#include <cstddef>
#include <utility>

#include "kovacore/packets.h"
#include "system/kova_endpoints.h"

namespace {

std::atomic<uint32> g_debug_code{0};

uint32 DebugCode() { return g_debug_code.load(std::memory_order_relaxed); }

// Packets up to this size are decoded into buffers and variants that the
// handler keeps for the next ones; larger ones into their own.
constexpr uint32 kReusedPacketBytes = 4096;

}  // namespace

source_handler::source_handler(kovad* daemon) : m_api_level(0), m_drop_refused(false) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcHandler*>(this)), nullptr);
  x_SetInterface("IKIVIpcHandler", static_cast<IKIVIpcHandler*>(this), nullptr);
  m_daemon.Attach(daemon);
  if (DebugCode() == 0) {
    g_debug_code.store(kivDebugAllocateCode("kova.daemon.source-handler"), std::memory_order_relaxed);
  }
}

source_handler::~source_handler() = default;

int source_handler::ipcGetEncryptionMode() { return kivIpcEncryptionListener; }
int source_handler::ipcGetCompressionMode() { return kivIpcCompressionNone; }

void source_handler::ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) {
  min_level = kKovaApiLevel;
  max_level = kKovaApiLevelLatest;
}

bool source_handler::ipcAuthenticate(const ipc_auth_info&) {
  kivDebugSeq seq(DebugCode(), "ipcAuthenticate");
  kivDebug(DebugCode(), "FAIL Authentication not supported (yet)");
  kivSetLastError(1, "kovad", 8);
  return false;
}

bool source_handler::ipcActivate(IKIVIpcSession* session, uint32 api_level) {
  kivDebugSeq seq(DebugCode(), "ipcActivate", "level=%u", api_level);
  if (m_session.IsAttached()) {
    kivAssertFailed("!m_session.IsAttached()", "virtual bool source_handler::ipcActivate(IKIVIpcSession*, uint32)",
                    "daemon/source_handler", __LINE__);
  }
  m_session.Attach(session);
  m_api_level = api_level == 0 ? 1 : api_level;
  kivDebug(DebugCode(), "SUCCESS ipcActivate()");
  return true;
}

void source_handler::ipcConnectionLost() {
  kivDebugSeq seq(DebugCode(), "ipcConnectionLost");
  flush_batch();  // what the source sent goes before what its drop actions remove
  for (const __attr& a : m_drop_attributes) m_daemon->SourceDeleteAttribute(a.path, a.name);
  for (const kivString& path : m_drop_containers) m_daemon->SourceDeleteContainer(path);
}

void source_handler::ipcHandlePacket(uint32 packet, IKIVDataSource* data) {
  if (packet == 0 || packet > 7) {
    m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
    if (m_api_level >= kKovaApiLevelLatest) {
      kivSetLastError(1, "kovad", 42, std::to_string(packet).c_str());
      refused(packet);
    }
    return;
  }
  const char* what = kovaSourcePacketName(packet);
  // A set goes into the batch, anything else after the sets before it.
  if (packet != 4) flush_batch();
  // Buffers that grew for a large packet are not kept past the next one.
  if (m_large_packet) {
    m_path = kivString();
    m_name = kivString();
  }
  m_large_packet = data != nullptr && data->GetRemaining() > kReusedPacketBytes;
  kivString& path = m_path;
  kivString& name = m_name;
  switch (packet) {
    case 1:  // DeleteContainer(path)
    case 2:  // CreateContainer(path)
    case 6:  // SetDropAction_DeleteContainer(path)
      if (!kovaReadPathPacket(data, path)) {
        refused_decode(packet, what);
        return;
      }
      if (packet == 1) {
        if (!m_daemon->SourceDeleteContainer(path)) refused_path(packet, path);
      } else if (packet == 2) {
        if (!m_daemon->SourceCreateContainer(path)) refused_path(packet, path);
      } else if (m_api_level >= kKovaApiLevelLatest && !m_daemon->source_may_write(path.c_str())) {
        refused_path(packet, path);  // it would be refused when it ran
      } else if (add_drop_action(std::string("c") + path.c_str())) {
        m_drop_containers.Append(path);
      }
      return;
    case 3:  // DeleteAttribute(path, name)
    case 7:  // SetDropAction_DeleteAttribute(path, name)
      if (!kovaReadPathNamePacket(data, path, name)) {
        refused_decode(packet, what);
        return;
      }
      if (packet == 3) {
        if (!m_daemon->SourceDeleteAttribute(path, name)) refused_path(packet, path);
      } else if (m_api_level >= kKovaApiLevelLatest && !m_daemon->source_may_write(path.c_str())) {
        refused_path(packet, path);
      } else if (add_drop_action(std::string("a") + path.c_str() + '\0' + name.c_str())) {
        m_drop_attributes.push_back(__attr{path, name});
      }
      return;
    case 4: {  // SetAttribute(path, name, variant)
      if (batch_set(data, path, name, what)) return;
      // A large value is read into a variant of its own, which is not kept.
      bexSmartPointer<IKIVVariant> own;
      IKIVVariant* value = nullptr;
      if (!m_large_packet) {
        value = take_value();
      } else if (create_IKIVVariant(&own)) {
        value = own.get();
      }
      if (value == nullptr) return;
      if (!kovaReadSetAttributePacket(data, path, name, value)) {
        refused_decode(packet, what);
        return;
      }
      if (!m_daemon->SourceSetAttribute(path, name, value)) refused_path(packet, path);
      return;
    }
    case 5: {  // RaiseAlert(alert)
      bexSmartPointer<IKOVAAlert> alert;
      if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert))) {
        kivAssertFailed("CANNOT CREATE ALERT OBJECT",
                        "virtual void source_handler::ipcHandlePacket(uint32, IKIVDataSource*)",
                        "daemon/source_handler", __LINE__);
        return;
      }
      if (!kovaReadAlertPacket(data, alert.get())) {
        refused_decode(packet, what);
        return;
      }
      m_daemon->SourceRaiseAlert(alert.get());
      return;
    }
  }
}

void source_handler::ipcInputDone() {
  flush_batch();
  // Refusals counted while the limiter had no token go out as one report,
  // with their count, once the read that brought them is done (checked
  // once per read, not per packet).
  if (m_refusals.Unreported() == 0) return;
  uint32 unreported = 0;
  if (!m_refusals.TakeCounted(unreported) || !m_counted_error.IsAttached()) return;
  send_refusal(m_counted_packet, unreported, m_counted_error.get());
  m_counted_error.Clear();
}

bool source_handler::batch_set(IKIVDataSource* data, kivString& path, kivString& name, const char* what) {
  // A set that came alone, or a large one, takes the single path (after
  // the batch, to keep the order). The sets of an open batch came in this
  // read, so one more that follows them is not alone.
  const bool batching = m_batch.IsAttached() && !m_batch->empty();
  if (m_large_packet || data == nullptr || (!batching && kovad::ArrivedAlone())) {
    flush_batch();
    return false;
  }
  if ((!m_scratch.IsAttached() && !create_IKIVVariant(&m_scratch)) || (!m_batch.IsAttached() && !open_batch())) {
    flush_batch();  // no memory for the batch path: the single one, in order
    return false;
  }
  const size_t bytes = data->GetRemaining();
  if (!kovaReadPathNamePacket(data, path, name)) {
    refused_decode(4, what);
    return true;
  }
  // The value's wire bytes go into the batch as they came, and are checked
  // there by decoding them once into the scratch variant: a malformed value
  // is refused here, with its error, and leaves nothing behind.
  const uint32 rest = data->GetRemaining();
  uint8* wire = m_batch->begin(path, name, rest);
  if (wire == nullptr) {
    // No room for it in the batch: this one goes on its own, after it.
    flush_batch();
    IKIVVariant* own = take_value();
    if (own == nullptr) return true;
    if (!own->ReadFrom(data)) {
      refused_decode(4, what);
      return true;
    }
    if (!m_daemon->SourceSetAttribute(path, name, own)) refused_path(4, path);
    return true;
  }
  IKIVVariant* value = m_scratch.get();
  kivBufferDataSource check(wire, rest);
  if (!data->Read(wire, rest) || !value->ReadFrom(&check)) {
    refused_decode(4, what);
    return true;
  }
  if (!m_daemon->source_may_write(std::string_view(path.c_str(), path.GetLength()))) {
    refused_path(4, path);
    return true;
  }
  if (!m_batch->commit_scalar(value, bytes)) m_batch->commit_encoded(rest - check.GetRemaining(), bytes);
  if (m_batch->full()) flush_batch();
  return true;
}

void source_handler::flush_batch() {
  if (!m_batch.IsAttached()) return;
  if (!m_batch->empty()) m_daemon->SourceSetBatch(m_batch.get());
  m_batch.Clear();
}

bool source_handler::open_batch() {
  // Enough for the batches of this source that wait in the work queue at
  // once on a busy daemon; past it, new ones are left to the worker to free.
  constexpr size_t kMaxBatches = 64;
  if (!m_batches.empty() && m_batches[m_next_batch]->Idle()) {
    // Batches are applied in order: when the oldest is still held, the
    // others are too.
    set_batch* oldest = m_batches[m_next_batch].get();
    oldest->clear();
    m_batch.Attach(oldest);
    m_next_batch = (m_next_batch + 1) % m_batches.size();
    return true;
  }
  set_batch* fresh = set_batch::Create();
  if (fresh == nullptr) return false;
  m_batch.AttachNew(fresh);
  if (m_batches.size() < kMaxBatches) {
    // The newest, just before the oldest.
    m_batches.emplace(m_batches.begin() + static_cast<std::ptrdiff_t>(m_next_batch));
    m_batches[m_next_batch].Attach(fresh);
    m_next_batch = (m_next_batch + 1) % m_batches.size();
  }
  return true;
}

IKIVVariant* source_handler::take_value() {
  // Enough for the sets of this source that wait in the work queue at once
  // on a busy daemon; past it, the oldest is left to the daemon.
  constexpr size_t kMaxValues = 1024;
  if (!m_values.empty()) {
    IKIVVariant* oldest = m_values[m_next_value].get();
    // Items are applied in order, so when the oldest is still held the
    // others are too. (Release synchronises with the daemon's release of
    // it: what the worker did with the value happened before.)
    oldest->AddRef();
    if (oldest->Release() == 1) {
      m_next_value = (m_next_value + 1) % m_values.size();
      return oldest;
    }
  }
  bexSmartPointer<IKIVVariant> fresh;
  if (!create_IKIVVariant(&fresh) || !fresh.IsAttached()) return nullptr;
  IKIVVariant* value = fresh.get();
  if (m_values.size() < kMaxValues) {
    // The newest, just before the oldest.
    m_values.insert(m_values.begin() + static_cast<std::ptrdiff_t>(m_next_value), std::move(fresh));
    m_next_value = (m_next_value + 1) % m_values.size();
  } else {
    m_values[m_next_value] = std::move(fresh);
    m_next_value = (m_next_value + 1) % m_values.size();
  }
  return value;
}

bool source_handler::ipcHandleTransaction(uint32 packet, IKIVDataSource*, IKIVDataSink*) {
  if (packet >= 1 && packet <= 7) {
    m_trace_limit.Debug(DebugCode(), "ERROR Packet %u received as a transaction!", packet);
  } else {
    m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
  }
  kivSetLastError(1, "kovad", 9);
  return false;
}

bool source_handler::add_drop_action(std::string key) {
  if (m_drop_refused) return false;
  if (m_drop_keys.count(key) != 0) return false;
  const uint32 limit = m_daemon->drop_action_limit();
  if (m_drop_keys.size() >= limit) {
    m_drop_refused = true;
    kivString peer;
    if (m_session.IsAttached()) m_session->GetPeerName(peer);
    kivDebug(DebugCode(), "ERROR Too many drop actions from %s: the limit is %u; closing the connection",
             peer.c_str(), limit);
    kivSetLastError(1, "kovad", 40, std::to_string(limit).c_str());
    if (m_session.IsAttached()) m_session->DisconnectWithLastError();
    return false;
  }
  m_drop_keys.insert(std::move(key));
  return true;
}

bool source_handler::decode_fail(const char* what) {
  bexSmartPointer<IKIVErrorMessage> cause;
  kivGetLastError(&cause);
  bexSmartPointer<IKIVErrorBuilder> builder;
  if (!create_IKIVErrorBuilder(&builder)) return false;
  builder->SetError(1, "kovad", 10);
  builder->AddArgument(what);
  if (cause.IsAttached()) builder->SetCause(cause.get());
  builder->Commit();
  return false;
}

void source_handler::refused_decode(uint32 packet, const char* what) {
  decode_fail(what);
  refused(packet);
}

void source_handler::refused_path(uint32 packet, const kivString& path) {
  if (m_api_level < kKovaApiLevelLatest) return;
  kovad::set_reserved_path_error(std::string_view(path.c_str(), path.GetLength()));
  refused(packet);
}

void source_handler::refused(uint32 packet) {
  if (m_api_level < kKovaApiLevelLatest || !m_session.IsAttached()) return;
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) return;
  uint32 unreported = 0;
  if (m_refusals.Admit(m_now(), unreported)) {
    send_refusal(packet, unreported, error.get());
    m_counted_error.Clear();
    return;
  }
  m_counted_packet = packet;
  m_counted_error = std::move(error);
}

// Sent from the strand that handles the refused packet: the session queues
// it on the connection at once (this thread defers no sends here), ahead
// of whatever the connection answers to the frames after that packet.
void source_handler::send_refusal(uint32 packet, uint32 unreported, IKIVErrorMessage* error) {
  m_session->SendPacketWith(static_cast<uint32>(kovaSourceNotice::WriteRefused), [&](std::vector<uint8>& out) {
    return kovaAppendWriteRefusedPacket(out, packet, unreported, error);
  });
}
