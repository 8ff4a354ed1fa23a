// uplink_handler and upshell.
#include "daemon/uplink_handler.h"

#include <atomic>
#include <initializer_list>
#include <string>
#include <utility>

#include "kovacore/packets.h"
#include "system/kova_cache.h"
#include "system/kova_endpoints.h"

namespace {

// Shared by every uplink handler; allocating the same name twice gives the
// same code, so concurrent first constructions agree.
std::atomic<uint32> g_debug_code{0};

uint32 DebugCode() { return g_debug_code.load(std::memory_order_relaxed); }

// The decoding buffers keep up to this much between packets.
constexpr size_t kKeepCapacity = 64 * 1024;

// The cache's limits on a normalised path (empty segments left out).
constexpr size_t kCacheMaxPathBytes = kKovaCacheMaxPathBytes;
constexpr size_t kCacheMaxPathDepth = kKovaCacheMaxPathDepth;

// True when the cache will refuse `path`. A path shorter than twice the
// depth limit is within both limits, so the common case costs one compare.
bool CacheRefuses(std::string_view path) {
  if (path.size() < 2 * kCacheMaxPathDepth) return false;
  size_t bytes = 0;
  size_t depth = 0;
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    if (dot > start) {
      bytes += (depth == 0 ? 0 : 1) + (dot - start);
      ++depth;
    }
    start = dot + 1;
  }
  return bytes > kCacheMaxPathBytes || depth > kCacheMaxPathDepth;
}

}  // namespace

uplink_handler::uplink_handler(kovad* daemon)
    : m_key(0), m_record(downlink_owners::kShared), m_last_top(0), m_over_limit(false) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcHandler*>(this)), nullptr);
  x_SetInterface("IKIVIpcHandler", static_cast<IKIVIpcHandler*>(this), nullptr);
  m_daemon.Attach(daemon);
  if (DebugCode() == 0) {
    g_debug_code.store(kivDebugAllocateCode("kova.daemon.uplink-handler"), std::memory_order_relaxed);
  }
}

uplink_handler::~uplink_handler() {
  // A key once assigned is zeroed only in ipcConnectionLost, so an activated handler must have
  // been through that call before its last reference goes.
  if (m_key != 0) {
    kivAssertFailed("m_key == 0", "virtual uplink_handler::~uplink_handler()", "daemon/uplink_handler", __LINE__);
  }
}

int uplink_handler::ipcGetEncryptionMode() { return kivIpcEncryptionListener; }
int uplink_handler::ipcGetCompressionMode() { return kivIpcCompressionNone; }

// Both bounds are the same value, so exactly one level is offered.
void uplink_handler::ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) {
  min_level = kKovaApiLevel;
  max_level = kKovaApiLevel;
}

// Accepts a log-in of type 1 only and leaves the decision on ident and password to the daemon. The
// ident is stored last, after acceptance, because ipcActivate takes a non-empty m_ident as the
// proof that this step succeeded.
bool uplink_handler::ipcAuthenticate(const ipc_auth_info& auth) {
  kivDebugSeq seq(DebugCode(), "ipcAuthenticate");
  if (auth.type != 1) {
    kivDebug(DebugCode(), "FAIL unsupported auth type");
    kivSetLastError(4, "kovad", 14);
    return false;
  }
  if (!m_daemon->AuthenticateDownlink(auth.ident, auth.password)) {
    kivDebug(DebugCode(), "FAIL authentication rejected");
    return false;
  }
  kivDebug(DebugCode(), "Authentication accepted; ident='%s'", auth.ident.c_str());
  m_ident = auth.ident;
  return true;
}

bool uplink_handler::ipcActivate(IKIVIpcSession* session, uint32 api_level) {
  kivDebugSeq seq(DebugCode(), "ipcActivate", "level=%u", api_level);
  if (m_session.IsAttached()) {
    kivAssertFailed("!m_session.IsAttached()", "virtual bool uplink_handler::ipcActivate(IKIVIpcSession*, uint32)",
                    "daemon/uplink_handler", __LINE__);
  }
  if (api_level == 0) {
    kivAssertFailed("api_level != 0", "virtual bool uplink_handler::ipcActivate(IKIVIpcSession*, uint32)",
                    "daemon/uplink_handler", __LINE__);
  }
  if (m_ident.IsEmpty()) {
    kivDebug(DebugCode(), "FAIL not authenticated");
    kivSetLastError(4, "kovad", 15);
    return false;
  }
  m_session.Attach(session);
  m_key = m_daemon->RegisterDownlink(m_ident, this, m_root, m_prefix);
  if (m_key == 0) {
    kivSaveErrorInfo keep;  // the registry's reason outlives the release below
    kivDebug(DebugCode(), "FAIL RegisterDownlink() returned zero");
    m_session.Clear();
    return false;
  }
  kivDebug(DebugCode(), "Assigned prefix = '%s'", m_root.c_str());
  kivDebug(DebugCode(), "Downlink prefix = '%s'", m_prefix.c_str());
  m_record = m_daemon->DownlinkRecord(m_ident);
  m_droplist.Empty();
  m_owned.Reset();
  m_refused.clear();
  m_last_top = 0;
  m_over_limit = false;
  add_owned(m_root.view());
  kivDebug(DebugCode(), "SUCCESS ipcActivate()");
  return true;
}

void uplink_handler::ipcConnectionLost() {
  kivDebugSeq seq(DebugCode(), "ipcConnectionLost");
  kivDebug(DebugCode(), "Processing droplist: %u entries", m_droplist.GetCount());
  for (const kivString& path : m_droplist) {
    kivDebug(DebugCode(), "DROP: %s", path.c_str());
    m_daemon->DownlinkDeleteContainer(path);
  }
  kivDebug(DebugCode(), "Droplist complete");
  if (m_key != 0) {
    // Freed only now, so that a next owner's writes queue behind these
    // deletions.
    m_daemon->DownlinkOwners().Release(m_key, m_droplist);
    m_daemon->RevokeDownlink(m_key);
    m_key = 0;
  }
}

// Every packet that names a container is tracked except the deletions: the
// cache creates missing parents when an attribute is set, so an attribute
// can bring a top-level node as surely as a container creation can. A
// deletion must still fall into a node this session may write, but claims
// nothing. A packet into a node refused to this session is dropped; the
// session goes on.
void uplink_handler::ipcHandlePacket(uint32 packet, IKIVDataSource* data) {
  if (packet == 0 || packet > kKovaUplinkLastPacket) {
    m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
    return;
  }
  const char* operation = kovaSourcePacketName(packet);
  // The received path, its placement and the name are members that keep
  // their capacity, so a downlink's steady stream of packets decodes and
  // places paths without allocating; one that grew for an outsized packet
  // is let go at the next.
  for (kivString* kept : {&m_received, &m_placed, &m_name}) {
    if (kept->str().capacity() > kKeepCapacity) std::string().swap(kept->str());
  }
  switch (static_cast<kovaUplinkPacket>(packet)) {
    case kovaUplinkPacket::DeleteContainer:
    case kovaUplinkPacket::CreateContainer:
      if (!kovaReadPathPacket(data, m_received)) {
        decode_fail(operation);
        return;
      }
      if (static_cast<kovaUplinkPacket>(packet) == kovaUplinkPacket::DeleteContainer) {
        if (place_path(m_received, m_placed, false)) m_daemon->DownlinkDeleteContainer(m_placed);
      } else {
        if (place_path(m_received, m_placed, true)) m_daemon->DownlinkCreateContainer(m_placed);
      }
      return;
    case kovaUplinkPacket::DeleteAttribute:
      if (!kovaReadPathNamePacket(data, m_received, m_name)) {
        decode_fail(operation);
        return;
      }
      if (place_path(m_received, m_placed, false)) m_daemon->DownlinkDeleteAttribute(m_placed, m_name);
      return;
    case kovaUplinkPacket::SetAttribute: {
      bexSmartPointer<IKIVVariant> value;
      if (!create_IKIVVariant(&value)) return;
      if (!kovaReadSetAttributePacket(data, m_received, m_name, value.get())) {
        decode_fail(operation);
        return;
      }
      if (place_path(m_received, m_placed, true)) m_daemon->DownlinkSetAttribute(m_placed, m_name, value.get());
      return;
    }
    case kovaUplinkPacket::RaiseAlert: {  // passed on as it came, with where it came from
      bexSmartPointer<IKOVAAlert> alert;
      if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert))) {
        kivAssertFailed("CANNOT CREATE ALERT OBJECT",
                        "virtual void uplink_handler::ipcHandlePacket(uint32, IKIVDataSource*)",
                        "daemon/uplink_handler", __LINE__);
        return;
      }
      if (!kovaReadAlertPacket(data, alert.get())) {
        decode_fail(operation);
        return;
      }
      add_provenance(alert);
      m_daemon->DownlinkRaiseAlert(alert.get());
      return;
    }
    default:
      return;
  }
}

// The packets of this endpoint are one-way, so each transaction is refused with the same error.
// The two trace lines only tell a known number sent the wrong way from an unknown one.
bool uplink_handler::ipcHandleTransaction(uint32 packet, IKIVDataSource*, IKIVDataSink*) {
  if (packet >= 1 && packet <= kKovaUplinkLastPacket) {
    m_trace_limit.Debug(DebugCode(), "ERROR Packet %u received as a transaction!", packet);
  } else {
    m_trace_limit.Debug(DebugCode(), "ERROR Packet %u not recognised", packet);
  }
  kivSetLastError(1, "kovad", 16);
  return false;
}

// Goes through a temporary because place_path writes its output while still reading its input:
// given the same string for both, assigning the root would destroy the path before it was
// appended. The swap then hands the result over without a copy.
void uplink_handler::translate_path(kivString& path, bool track) {
  kivString placed;
  place_path(path, placed, track);
  path.str().swap(placed.str());
}

// Runs for every packet of a downlink: `placed` is overwritten, keeping its
// capacity, and the trace line is formatted only when it will be written.
// Paths without "@" land under the root, which is the downlink's own; only
// those with one are checked.
bool uplink_handler::place_path(const kivString& received, kivString& placed, bool track) {
  return place(received, placed, track ? access::claim : access::write);
}

bool uplink_handler::place(const kivString& received, kivString& placed, access how) {
  const std::string& p = received.str();
  std::string& out = placed.str();
  const std::string& root = m_root.str();
  bool admitted = true;
  if (p.empty()) {
    out.assign(root);  // "R"
  } else if (p[0] != '@') {
    out.reserve(root.size() + 1 + p.size());
    out.assign(root);  // "R" "." "P"
    out.push_back('.');
    out.append(p);
  } else {
    if (m_prefix.IsEmpty()) {
      out.assign(p);
    } else {
      const std::string& prefix = m_prefix.str();
      out.reserve(prefix.size() + p.size());
      out.assign(prefix);  // "X" "-" "P without its @"
      out.push_back('-');
      out.append(p, 1, std::string::npos);
    }
    if (CacheRefuses(out)) {
      // Dropped here rather than by the cache, so that it claims no node
      // and the droplist never holds a name the cache cannot have.
      m_trace_limit.Debug(DebugCode(), "ERROR path of %zu bytes refused: longer or deeper than the cache allows: %.64s",
                          out.size(), out.c_str());
      admitted = false;
    } else {
      admitted = admit(placed, how);
    }
  }
  if (kivDebugEnabled(DebugCode())) {
    kivDebug(DebugCode(), admitted ? "TRANSLATE: %s -> %s" : "TRANSLATE: %s -> %s (refused)", received.c_str(),
             placed.c_str());
  }
  return admitted;
}

// The session's own nodes are found in m_owned (the last one matched is
// compared first: consecutive packets mostly share their top-level node);
// the owners' registry, and its lock, are asked only for a node the session
// has not seen yet, or was refused before some node was released since.
bool uplink_handler::admit(const kivString& placed, access how) {
  const std::string_view path = placed.view();
  const std::string_view root = m_root.view();
  // Its own root, written through an "@" path (the root may have dots).
  if (path.substr(0, root.size()) == root && (path.size() == root.size() || path[root.size()] == '.')) return true;
  const size_t dot = path.find('.');
  const std::string_view top = path.substr(0, dot);
  if (m_last_top < m_droplist.GetCount() && m_droplist[m_last_top].view() == top) return true;
  const int32 owned = find_owned(top);
  if (owned >= 0) {
    m_last_top = static_cast<uint32>(owned);
    return true;
  }
  downlink_owners& owners = m_daemon->DownlinkOwners();
  const auto refused = m_refused.find(top);
  if (refused != m_refused.end() && refused->second == owners.generation()) return false;
  if (how == access::claim) {
    // The root is the droplist's first entry; every other entry is a node
    // the session claimed.
    const uint32 limit = m_daemon->downlink_node_limit();
    if (m_over_limit) return false;
    if (m_droplist.GetCount() - 1 >= limit) {
      close_over_limit(limit);
      return false;
    }
  }
  const downlink_owners::verdict verdict =
      how == access::claim ? owners.Claim(top, m_key, m_record) : owners.Check(top, m_key, m_record);
  if (how == access::look) return verdict.granted;
  if (verdict.granted) {
    if (refused != m_refused.end()) m_refused.erase(refused);
    if (verdict.claimed) {
      add_owned(top);
      kivDebug(DebugCode(), "** New downlink toplevel node found: '%s'", m_droplist[m_last_top].c_str());
    }
    return true;
  }
  if (refused != m_refused.end()) {
    refused->second = verdict.generation;
    return false;
  }
  m_refused.emplace(std::string(top), verdict.generation);
  report_conflict(top, verdict);
  return false;
}

void uplink_handler::close_over_limit(uint32 limit) {
  m_over_limit = true;
  kivDebug(DebugCode(),
           "WARNING: downlink <%s> created more than %u top-level nodes (max-downlink-nodes); closing the session",
           m_ident.c_str(), limit);
  kivSetLastError(1, "kovad", 48, m_ident.c_str(), std::to_string(limit).c_str());
  if (m_session.IsAttached()) m_session->DisconnectWithLastError();
}

int32 uplink_handler::find_owned(std::string_view top) const {
  const owned_slot* slot = m_owned.Find(kovacore::HashText(top), [&](const owned_slot& s) {
    return m_droplist[s.index_plus_1 - 1].view() == top;
  });
  return slot == nullptr ? -1 : static_cast<int32>(slot->index_plus_1 - 1);
}

// Appends `top` to the droplist and indexes it. Without memory for the
// index the entry is still dropped at the end; finding it again then costs
// a question to the owners' registry, which knows it is this session's.
void uplink_handler::add_owned(std::string_view top) {
  m_last_top = m_droplist.GetCount();
  m_droplist.Append(kivString(top));
  if (m_owned.ReserveOne()) m_owned.Insert(owned_slot{m_last_top + 1, kovacore::HashText(top)});
}

// Once per node and session: a warning that names both downlinks and the
// node, and the refused downlink's conflict status.
void uplink_handler::report_conflict(std::string_view top, const downlink_owners::verdict& verdict) {
  const int length = static_cast<int>(top.size());
  const kivString& owner = m_daemon->DownlinkIdent(verdict.owner_record);
  if (verdict.owner_record == downlink_owners::kShared) {
    kivDebug(DebugCode(),
             "WARNING: downlink <%s> may not write into '%.*s': it holds the configured roots of other downlinks; "
             "its changes there are refused",
             m_ident.c_str(), length, top.data());
  } else if (verdict.reserved) {
    kivDebug(DebugCode(),
             "WARNING: downlink <%s> may not write into '%.*s': it is the configured root of downlink <%s>; "
             "its changes there are refused",
             m_ident.c_str(), length, top.data(), owner.c_str());
  } else {
    kivDebug(DebugCode(),
             "WARNING: downlink <%s> may not write into '%.*s': downlink <%s> wrote there first and owns it; "
             "its changes there are refused",
             m_ident.c_str(), length, top.data(), owner.c_str());
  }
  m_daemon->ReportDownlinkConflict(m_record, kivString(top), verdict.owner_record);
}

// An alert that came without a "daemon" detail was raised by the downlink
// itself: the detail becomes its root. One that came with it was raised
// further down: its path is placed as any forwarded path is (so it names
// the daemon where that daemon's data is in this cache), and when that
// falls outside what this session may write, the downlink's root takes its
// place, so no downlink can make its alerts look like another's.
void uplink_handler::add_provenance(bexSmartPointer<IKOVAAlert>& alert) {
  static constexpr const char* kDetail = "daemon";
  const uint32 count = alert->GetDetailCount();
  uint32 at = count;
  kivString name;
  kivString came;
  for (uint32 i = 0; i < count && at == count; ++i) {
    bexSmartPointer<IKIVVariant> value;
    if (!alert->GetDetail(i, name, &value) || name.Compare(kDetail) != 0) continue;
    at = i;
    if (value->GetType() != kivVariantString || !value->GetString(came)) came.Empty();
  }
  bexSmartPointer<IKIVVariant> placed;
  if (!create_IKIVVariant(&placed)) return;
  if (at == count) {
    placed->SetString(m_root, -1);
    alert->AddDetail(kDetail, placed.get());
    return;
  }
  kivString path;
  if (came.IsEmpty() || !place(came, path, access::look)) path = m_root;
  if (path == came) return;
  // An alert's details cannot be changed in place: copy it with the one
  // detail replaced.
  bexSmartPointer<IKOVAAlert> copy;
  if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&copy))) return;
  kivString text;
  copy->SetSeverity(alert->GetSeverity());
  alert->GetOrigin(text);
  copy->SetOrigin(text);
  alert->GetText(text);
  copy->SetText(text);
  alert->GetId(text);
  copy->SetId(text);
  copy->SetTime(alert->GetTime());
  placed->SetString(path, -1);
  for (uint32 i = 0; i < count; ++i) {
    bexSmartPointer<IKIVVariant> value;
    if (!alert->GetDetail(i, name, &value)) continue;
    copy->AddDetail(name, i == at ? placed.get() : value.get());
  }
  alert = std::move(copy);
}

// Fetches the read error before doing anything else, so that the new error can't replace it before
// it is attached as the cause. If no builder can be created, no new error is recorded.
bool uplink_handler::decode_fail(const char* operation) {
  bexSmartPointer<IKIVErrorMessage> cause;
  kivGetLastError(&cause);
  bexSmartPointer<IKIVErrorBuilder> builder;
  if (!create_IKIVErrorBuilder(&builder)) return false;
  builder->SetError(1, "kovad", 17);
  builder->AddArgument(operation);
  if (cause.IsAttached()) builder->SetCause(cause.get());
  builder->Commit();
  return false;
}

// ---------------------------------------------------------------------------
// upshell

upshell::upshell(IKOVAUplinkConnection* connection) {
  // Each callback below tests the connection, so an upshell made with a null one swallows the
  // replay. Paths, names and values are passed on unchanged; no root or prefix is applied on this
  // side.
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKOVACacheContext*>(this)), nullptr);
  x_SetInterface("IKOVACacheContext", static_cast<IKOVACacheContext*>(this), nullptr);
  m_connection.Attach(connection);
}

upshell::~upshell() = default;

void upshell::cacheCreateContainer(const char* path) {
  if (m_connection.IsAttached()) m_connection->CreateContainer(path);
}
void upshell::cacheDeleteContainer(const char* path) {
  if (m_connection.IsAttached()) m_connection->DeleteContainer(path);
}
void upshell::cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (m_connection.IsAttached()) m_connection->SetAttribute(path, name, value);
}
void upshell::cacheDeleteAttribute(const char* path, const char* name) {
  if (m_connection.IsAttached()) m_connection->DeleteAttribute(path, name);
}
