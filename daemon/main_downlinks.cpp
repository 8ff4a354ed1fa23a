// kovad: the downlink registry. The records are built at start-up from the
// `downlinks` node and fixed until shutdown; the IPC threads of the uplink
// endpoint authenticate, register and revoke sessions under m_downlink_lock,
// and the worker thread publishes each downlink's state in "downlink.%s".
// The configured roots are reserved in m_downlink_owners at start-up; who
// owns the other top-level "@" nodes is that registry's matter.
//
// Passwords are checked outside the lock (a hashed one takes a while), and
// no password is ever traced, stored in the cache or kept after the check.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "daemon/main.h"
#include "daemon/uplink_handler.h"
#include "kovacore/password_hash.h"

namespace {

// Empty when `value` is usable as a downlink ident or path: dot-separated
// segments of letters, digits, "-" and "_", none of them empty, the first not
// beginning with "@" (top-level "@" nodes are made by the registry itself).
// Anything else could leave the downlink's data where its disconnect does not
// find it, or where it is confused with the daemon's own status.
std::string check_downlink_name(const kivString& value) {
  if (value.IsEmpty()) return "it is empty";
  // The character test below would refuse this too; testing it first gives the trace a more exact
  // reason.
  if (value.c_str()[0] == '@') return "it begins with \"@\"";
  // True while the current segment has no character yet. It starts true, so a leading dot is
  // refused like a double one: in "a..b" the "a" clears it, the first dot sets it again and the
  // second dot finds it set.
  bool segment_empty = true;
  for (const char c : value.view()) {
    if (c == '.') {
      if (segment_empty) return "it has an empty segment";
      segment_empty = true;
      continue;
    }
    // Plain ASCII ranges, so the answer does not depend on the locale and bytes above 127 are
    // refused.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return "only letters, digits, \"-\", \"_\" and \".\" between segments may be used";
    segment_empty = false;
  }
  // Catches a trailing dot: "a." leaves the loop with its last segment still empty.
  if (segment_empty) return "it has an empty segment";
  return {};
}

// True when data placed under one root would also be under the other.
bool roots_overlap(const kivString& a, const kivString& b) {
  const std::string_view x = a.view();
  const std::string_view y = b.view();
  const std::string_view shorter = x.size() <= y.size() ? x : y;
  const std::string_view longer = x.size() <= y.size() ? y : x;
  if (longer.substr(0, shorter.size()) != shorter) return false;
  // Equal sizes are tested first, which also keeps the index inside the longer text. With "@site"
  // and "@site.a" the character at index 5 is a dot, so they overlap; with "@site2" it is "2", so
  // they are only neighbours.
  return longer.size() == shorter.size() || longer[shorter.size()] == '.';
}

}  // namespace

bool kovad::init_downlinks() {
  kivDebugSeq seq(m_debug_code, "init_downlinks");
  kivStringArray names;
  if (!m_downlinks_node->GetChildNames(names)) {
    kivDebug(m_debug_code, "FAIL cannot enumerate child nodes");
    return false;
  }
  names.Sort(true);
  for (const kivString& name : names) {
    bexSmartPointer<IKIVConfigNode> child;
    if (!m_downlinks_node->GetChildNode(name, &child)) {
      kivDebug(m_debug_code, "FAIL cannot get downlink node <%s>", name.c_str());
      return false;
    }
    kivDebug(m_debug_code, "Initialising downlink data for node <%s>", name.c_str());
    if (!init_downlink(name, child.get())) {
      kivDebug(m_debug_code, "FAIL init_downlink() failed for <%s>", name.c_str());
      return false;
    }
    kivDebug(m_debug_code, "Downlink <%s> init complete", name.c_str());
  }
  // One downlink's disconnect deletes everything under its root: no other
  // downlink may keep data there.
  for (uint32 i = 0; i < m_downlinks.GetCount(); ++i) {
    for (uint32 j = i + 1; j < m_downlinks.GetCount(); ++j) {
      const __downlink* a = m_downlinks[i];
      const __downlink* b = m_downlinks[j];
      if (roots_overlap(a->root_path, b->root_path)) {
        kivDebug(m_debug_code, "FAIL downlinks <%s> and <%s> would place data at the same root path ('%s' and '%s')",
                 a->ident.c_str(), b->ident.c_str(), a->root_path.c_str(), b->root_path.c_str());
        return false;
      }
    }
  }
  for (uint32 i = 0; i < m_downlinks.GetCount(); ++i) m_downlink_owners.Reserve(m_downlinks[i]->root_path.view(), i);
  return true;
}

bool kovad::init_downlink(const char* ident, IKIVConfigNode* node) {
  kivDebugSeq seq(m_debug_code, "init_downlink", "ident=%s", ident);
  auto record = std::make_unique<__downlink>();
  record->ident.Set(ident, -1);
  std::string problem = check_downlink_name(record->ident);
  if (!problem.empty()) {
    kivDebug(m_debug_code, "FAIL downlink <%s>: the ident is not valid: %s", ident, problem.c_str());
    return false;
  }
  record->config.Attach(node);
  record->status_path.Printf("downlink.%s", ident);

  kivString value;
  if (node->GetString("root-path", value) && !value.IsEmpty()) {
    kivDebug(m_debug_code, "Using configured root path '%s'", value.c_str());
    problem = check_downlink_name(value);
    if (!problem.empty()) {
      kivDebug(m_debug_code, "FAIL downlink <%s>: <root-path> is not valid: %s", ident, problem.c_str());
      return false;
    }
    record->root_path.Printf("@%s", value.c_str());
  } else {
    kivDebug(m_debug_code, "No root path specified in config, using ident");
    record->root_path.Printf("@%s", ident);
  }
  value.Empty();
  if (node->GetString("downlink-path", value) && !value.IsEmpty()) {
    kivDebug(m_debug_code, "Using configured downlink prefix '%s'", value.c_str());
    problem = check_downlink_name(value);
    if (!problem.empty()) {
      kivDebug(m_debug_code, "FAIL downlink <%s>: <downlink-path> is not valid: %s", ident, problem.c_str());
      return false;
    }
    record->downlink_prefix.Printf("@%s", value.c_str());
  } else {
    kivDebug(m_debug_code, "No downlink prefix specified; passing downlink data untouched");
  }

  // The password is read again at each login; here it is only checked for
  // its form, so that a broken hash fails the start rather than every login.
  kivString password;
  if (!node->GetString("password", password) || password.IsEmpty()) {
    kivDebug(m_debug_code, "WARNING: Downlink <%s> has no password in config and cannot log in", ident);
  } else if (kovacore::IsPasswordHash(password.view())) {
    problem = kovacore::CheckPasswordHash(password.view());
    if (!problem.empty()) {
      kovacore::WipeSecret(password.str());
      kivDebug(m_debug_code, "FAIL downlink <%s>: <password> is not a valid hash: %s", ident, problem.c_str());
      return false;
    }
  } else {
    kivDebug(m_debug_code,
             "WARNING: Downlink <%s> password is stored in clear; store a hash made with 'kova passwd' instead",
             ident);
  }
  kovacore::WipeSecret(password.str());

  __downlink* added = record.release();
  m_downlinks.Append(added);
  m_cache->CreateContainer(added->status_path);
  update_downlink_status(added);
  local_set_unsigned(added->status_path, "conflicts", 0);
  return true;
}

// Deletes the records along with their hold on config nodes and handlers. It takes no lock, so no
// IPC thread or work item may still be using the registry.
void kovad::kill_downlinks() {
  kivDebugSeq seq(m_debug_code, "kill_downlinks");
  m_downlinks.DeleteAll();
}

// Finds the record of a live session, or -1. A record without a handler is passed over whatever
// its key, so the 0 left by RevokeDownlink never matches. The caller holds m_downlink_lock, since
// handler and key change under it.
int32 kovad::find_downlink(uint32 key) {
  for (uint32 i = 0; i < m_downlinks.GetCount(); ++i) {
    const __downlink* record = m_downlinks[i];
    if (record->handler.IsAttached() && record->key == key) return static_cast<int32>(i);
  }
  return -1;
}

int32 kovad::find_downlink(const char* ident) {
  for (uint32 i = 0; i < m_downlinks.GetCount(); ++i) {
    if (m_downlinks[i]->ident.Compare(ident) == 0) return static_cast<int32>(i);
  }
  return -1;
}

// Publishes what the record says now; "online" is simply whether a handler is attached. The
// "prefix" attribute carries root_path, not downlink_prefix.
void kovad::update_downlink_status(__downlink* record) {
  local_set_bool(record->status_path, "online", record->handler.IsAttached());
  local_set_string(record->status_path, "prefix", record->root_path);
}

namespace {

// The stored value that a login with no record of its own (an unknown
// ident, a downlink without a password) is checked against, so that refusing
// it costs what refusing a wrong password costs: a dummy hash with the
// iteration count that most configured hashes use (the larger on a tie).
// When no configured password is hashed, every login is a comparison in
// clear and so is this one: a dummy of many iterations there would make the
// unknown idents the slow ones, which tells them apart as well, and would
// hand any peer a fraction of a second of CPU per attempt. REQUIRES:
// m_downlink_lock.
std::string login_dummy_record(const bexPointerArray<kovad::__downlink>& records) {
  std::map<uint32, uint32> uses;  // iteration count -> hashes with it
  kivString stored;
  for (uint32 i = 0; i < records.GetCount(); ++i) {
    if (!records[i]->config->GetString("password", stored)) continue;
    const uint32 iterations = kovacore::PasswordHashIterations(stored.view());
    kovacore::WipeSecret(stored.str());
    if (iterations != 0) ++uses[iterations];
  }
  uint32 best = 0;
  uint32 best_uses = 0;
  for (const auto& [iterations, count] : uses) {
    if (count >= best_uses) {  // ascending order: a tie goes to the larger
      best = iterations;
      best_uses = count;
    }
  }
  return kovacore::DummyPasswordRecord(best);
}

}  // namespace

bool kovad::AuthenticateDownlink(const char* ident, const char* password) {
  kivDebugSeq seq(m_debug_code, "AuthenticateDownlink", "ident='%s'", ident);
  // Every refusal costs the same work and gets the same answer (code 19), so
  // a peer can tell neither by time nor by code whether an ident exists; the
  // trace still says which refusal it was, for the operator.
  enum class Refusal { kNone, kUnknownIdent, kNoPassword };
  Refusal refusal = Refusal::kNone;
  kivString stored;
  {
    kivAutoLockFastMutex lock(m_downlink_lock);
    // Made for every login, of a known ident or not, so that making it adds
    // the same time to each.
    std::string dummy = login_dummy_record(m_downlinks);
    const int32 index = find_downlink(ident);
    if (index < 0) {
      refusal = Refusal::kUnknownIdent;
    } else if (!m_downlinks[static_cast<uint32>(index)]->config->GetString("password", stored) ||
               stored.IsEmpty()) {
      refusal = Refusal::kNoPassword;
    }
    if (refusal != Refusal::kNone) {
      kovacore::WipeSecret(stored.str());
      stored.str().swap(dummy);
    }
  }
  const bool verified = kovacore::VerifyPassword(stored.view(), password == nullptr ? "" : password);
  kovacore::WipeSecret(stored.str());
  switch (refusal) {
    case Refusal::kUnknownIdent:
      kivDebug(m_debug_code, "FAIL downlink ID '%s' not found", ident);
      break;
    case Refusal::kNoPassword:
      kivDebug(m_debug_code, "FAIL Downlink <%s> does not include password in config", ident);
      break;
    case Refusal::kNone:
      if (verified) {
        kivDebug(m_debug_code, "SUCCESS downlink <%s> authenticated", ident);
        return true;
      }
      kivDebug(m_debug_code, "FAIL Downlink <%s> password does not match", ident);
      break;
  }
  kivSetLastError(4, "kovad", 19, ident);
  return false;
}

// Attaches the session to its record and returns its key, or 0 when the ident is unknown or
// already has a session; root_out and prefix_out are written only on success. The password is not
// looked at here.
uint32 kovad::RegisterDownlink(const char* ident, uplink_handler* handler, kivString& root_out,
                               kivString& prefix_out) {
  uint32 key = 0;
  {
    kivDebugSeq seq(m_debug_code, "RegisterDownlink", "ident=%s", ident);
    kivAutoLockFastMutex lock(m_downlink_lock);
    const int32 index = find_downlink(ident);
    if (index < 0) {
      kivDebug(m_debug_code, "FAIL downlink ID '%s' not found", ident);
      kivSetLastError(4, "kovad", 18, ident);
      return 0;
    }
    __downlink* record = m_downlinks[static_cast<uint32>(index)];
    if (record->handler.IsAttached()) {
      kivDebug(m_debug_code, "FAIL already have a downlink instance for <%s>", ident);
      kivSetLastError(3, "kovad", 20, ident);
      return 0;
    }
    // Skips 0, which means failure, and keys still in use after the counter has wrapped. With the
    // counter at 5 and key 5 taken, the loop gives 6 and the counter moves to 7; after key
    // 4294967295 the counter is 0, so the next key is 1.
    key = m_next_downlink_key;
    while (key == 0 || find_downlink(key) >= 0) key = ++m_next_downlink_key;
    m_next_downlink_key = key + 1;

    kivDebug(m_debug_code, "Installing downlink handler on key %u", key);
    record->handler.Attach(handler);
    record->key = key;

    kivDebug(m_debug_code, "Dispatching update request to worker thread");
    // The cache may only be changed on the worker thread, so the status update is queued. The item
    // carries the ident, not the record or key, and the worker looks the record up again.
    m_fifo.InsertWith([&](__entry& item) {
      item.func = &kovad::func_UpdateDownlink;
      item.link_id = record->ident;
    });
    root_out = record->root_path;
    prefix_out = record->downlink_prefix;
  }
  // Called after the inner block has released m_downlink_lock, because publish_status takes that
  // lock itself.
  publish_status();
  return key;
}

// Ends the session with this key. An unknown key, such as one already revoked, is traced and
// changes nothing, so a second call does no harm.
void kovad::RevokeDownlink(uint32 key) {
  // Declared outside the inner block: if this is the last reference, the handler is destroyed when
  // the function returns, with m_downlink_lock free.
  bexSmartPointer<uplink_handler> released;  // let go after the lock
  {
    kivDebugSeq seq(m_debug_code, "RevokeDownlink", "key=%u", key);
    kivAutoLockFastMutex lock(m_downlink_lock);
    const int32 index = find_downlink(key);
    if (index < 0) {
      kivDebug(m_debug_code, "ERROR: Key not found");
      return;
    }
    __downlink* record = m_downlinks[static_cast<uint32>(index)];
    kivDebug(m_debug_code, "Detaching handler");
    // Moves the record's reference into the local pointer; from here on the record counts as
    // offline and the ident can be registered again.
    released.AttachNew(record->handler.Detach());
    record->key = 0;

    kivDebug(m_debug_code, "Queueing update to FIFO");
    m_fifo.InsertWith([&](__entry& item) {
      item.func = &kovad::func_UpdateDownlink;
      item.link_id = record->ident;
    });
  }
  publish_status();
}

// Publishes the state found when the item runs, not the one at queueing time: if a session
// registers and is revoked before the worker gets here, both items publish "online" false. The
// lock is held through the cache calls, whose fan-out may take m_viewer_lock; that follows the
// lock order.
void kovad::func_UpdateDownlink(__entry& e) {
  kivDebugSeq seq(m_debug_code, "func_UpdateDownlink", "e.link_id=%s", e.link_id.c_str());
  kivAutoLockFastMutex lock(m_downlink_lock);
  const int32 index = find_downlink(e.link_id);
  if (index < 0) {
    kivDebug(m_debug_code, "ERROR: Downlink not found");
    return;
  }
  update_downlink_status(m_downlinks[static_cast<uint32>(index)]);
}

uint32 kovad::DownlinkRecord(const char* ident) {
  const int32 index = find_downlink(ident);
  return index < 0 ? downlink_owners::kShared : static_cast<uint32>(index);
}

const kivString& kovad::DownlinkIdent(uint32 record) const {
  static const kivString none;
  return record < m_downlinks.GetCount() ? m_downlinks[record]->ident : none;
}

void kovad::ReportDownlinkConflict(uint32 record, const kivString& node, uint32 owner_record) {
  if (record >= m_downlinks.GetCount()) return;
  kivAutoLockFastMutex lock(m_downlink_lock);
  __downlink* downlink = m_downlinks[record];
  ++downlink->conflicts;
  m_fifo.InsertWith([&](__entry& item) {
    item.func = &kovad::func_DownlinkConflict;
    item.link_id = downlink->ident;
    item.path = node;
    item.name = DownlinkIdent(owner_record);
  });
}

// "conflicts" as the record counts them when the item runs, then the node
// of this conflict and who holds it (empty when it holds several roots).
void kovad::func_DownlinkConflict(__entry& e) {
  kivDebugSeq seq(m_debug_code, "func_DownlinkConflict", "e.link_id=%s", e.link_id.c_str());
  kivAutoLockFastMutex lock(m_downlink_lock);
  const int32 index = find_downlink(e.link_id);
  if (index < 0) {
    kivDebug(m_debug_code, "ERROR: Downlink not found");
    return;
  }
  const __downlink* record = m_downlinks[static_cast<uint32>(index)];
  local_set_unsigned(record->status_path, "conflicts", record->conflicts);
  local_set_string(record->status_path, "last-conflict", e.path);
  local_set_string(record->status_path, "last-conflict-owner", e.name);
}
