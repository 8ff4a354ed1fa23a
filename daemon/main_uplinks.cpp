// kovad: the uplinks. Each configured upstream daemon gets a connector that
// keeps the connection and forwards every change the fan-out hands it; the
// daemon publishes each uplink's state in "uplink.%s" and, whenever a
// connection comes up, replays the whole cache into that connector.
//
// Threads: the list is built at start-up and emptied at shutdown, and only
// read in between, so it has no lock. Connector callbacks arrive on connector
// threads and only queue work; the work items run on the worker thread.
#include <utility>

#include "daemon/main.h"
#include "daemon/uplink_handler.h"
#include "kovacore/password_hash.h"
#include "system/kova_endpoints.h"

// Builds the list of uplinks from configuration, then tracks each one by a numeric cookie.
// Start-up validates a child node, creates and initialises its connector, and records both under
// the cookie the connector was given. Connector callbacks carry only that cookie through the work
// queue, and the worker looks the record up again before it changes the published state or replays
// the cache. One bad uplink fails the whole start-up, while having none configured counts as
// success.
bool kovad::init_uplinks() {
  kivDebugSeq seq(m_debug_code, "init_uplinks");
  kivStringArray names;
  if (!m_uplinks_node->GetChildNames(names)) {
    kivDebug(m_debug_code, "FAIL cannot enumerate child nodes");
    return false;
  }
  // Cookies are handed out in this order, so sorting keeps them independent of how the node
  // happens to list its children.
  names.Sort(true);
  if (names.GetCount() == 0) {
    kivDebug(m_debug_code, "There are no uplinks configured");
    return true;
  }
  for (const kivString& name : names) {
    kivDebug(m_debug_code, "Initialising uplink <%s>", name.c_str());
    bexSmartPointer<IKIVConfigNode> child;
    if (!m_uplinks_node->GetChildNode(name, &child)) {
      kivDebug(m_debug_code, "FAIL cannot get child node <%s>", name.c_str());
      return false;
    }
    if (!init_uplink(name, child.get())) {
      kivDebug(m_debug_code, "FAIL init_uplink() failed for <%s>", name.c_str());
      return false;
    }
  }
  kivDebug(m_debug_code, "DONE initialised %u uplinks", names.GetCount());
  return true;
}

namespace {

// Reads a required string; empty counts as missing.
bool get_required(IKIVConfigNode* node, const char* key, kivString& value) {
  return node->GetString(key, value) && !value.IsEmpty();
}

// Overwrites the copy of the uplink password once it has been handed on.
struct WipeOnExit {
  // A reference, not a copy: the wipe has to reach the caller's own buffer, so the string must
  // outlive this object.
  kivString& secret;
  ~WipeOnExit() { kovacore::WipeSecret(secret.str()); }
};

}  // namespace

bool kovad::init_uplink(const char* name, IKIVConfigNode* node) {
  kivDebugSeq seq(m_debug_code, "init_uplink", "name=%s", name);
  kivString hostname;
  if (!get_required(node, "hostname", hostname)) {
    kivDebug(m_debug_code, "FAIL cannot get uplink config value <hostname>");
    // The three required keys share code 13; the last argument tells which one was missing.
    kivSetLastError(1, "kovad", 13, name, "hostname");
    return false;
  }
  uint16 port = 0;
  // An absent or unreadable port and an explicit 0 both end up as the default.
  if (!node->GetUInt16("port", port) || port == 0) {
    kivDebug(m_debug_code, "Using default port %u", static_cast<unsigned>(kKovaDefaultIpPort));
    port = kKovaDefaultIpPort;
  }
  kivString ident;
  if (!get_required(node, "ident", ident)) {
    kivDebug(m_debug_code, "FAIL cannot get uplink config value <ident>");
    kivSetLastError(1, "kovad", 13, name, "ident");
    return false;
  }
  kivString password;
  // Declared after the password so that it is destroyed first, while the string still exists. This
  // covers every return below, including the failures.
  WipeOnExit wipe{password};
  if (!get_required(node, "password", password)) {
    kivDebug(m_debug_code, "FAIL cannot get uplink config value <password>");
    kivSetLastError(1, "kovad", 13, name, "password");
    return false;
  }

  kivDebug(m_debug_code, "Creating connector");
  bexSmartPointer<IKOVAUplinkConnection> connection;
  if (!kivCreateComponent(m_connector_class, "IKOVAUplinkConnection", reinterpret_cast<void**>(&connection))) {
    kivDebug(m_debug_code, "FAIL cannot create uplink connection");
    return false;
  }
  // Cookies start at 1 and follow the list position: with two uplinks registered the next gets 3.
  // A failed uplink is never appended, so it uses up no number.
  const uint32 cookie = m_uplinks.GetCount() + 1;
  kivDebug(m_debug_code, "Initialising connector");
  if (!connection->Initialise(static_cast<IKOVAUplinkContext*>(this), cookie, hostname, port, ident, password)) {
    kivDebug(m_debug_code, "FAIL cannot initialise connector");
    return false;
  }

  kivDebug(m_debug_code, "Registering connector");
  // The list owns the record from Append on, and the record keeps the connector attached after the
  // local pointer goes out of scope.
  auto* record = new __uplink;
  record->name.Set(name, -1);
  record->cookie = cookie;
  record->status_path.Printf("uplink.%s", name);
  record->connection.Attach(connection.get());
  m_uplinks.Append(record);

  kivDebug(m_debug_code, "Registering initial information");
  // For an uplink named "north" the values go under "uplink.north". The password is deliberately
  // not among them, and "online" stays false until the worker handles a connected callback.
  m_cache->CreateContainer(record->status_path);
  local_set_string(record->status_path, "hostname", hostname);
  local_set_unsigned(record->status_path, "port", port);
  local_set_string(record->status_path, "ident", ident);
  local_set_bool(record->status_path, "online", false);
  kivDebug(m_debug_code, "SUCCESS Initialised uplink <%s>", name);
  return true;
}

void kovad::kill_uplinks() {
  kivDebugSeq seq(m_debug_code, "kill_uplinks");
  m_uplinks.DeleteAll();
}

// Gives the list index, or -1 for an unknown cookie; cookie 2 normally yields index 1. Callers
// must test the sign before casting back to unsigned.
int32 kovad::find_uplink(uint32 cookie) {
  for (uint32 i = 0; i < m_uplinks.GetCount(); ++i) {
    if (m_uplinks[i]->cookie == cookie) return static_cast<int32>(i);
  }
  return -1;
}

void kovad::uplinkConnectionLost(uint32 cookie) {
  m_fifo.InsertWith([&](__entry& item) {
    item.func = &kovad::func_UplinkConnectionLost;
    item.cookie = cookie;
  });
}

void kovad::uplinkConnected(uint32 cookie) {
  m_fifo.InsertWith([&](__entry& item) {
    item.func = &kovad::func_UplinkConnected;
    item.cookie = cookie;
  });
}

// Each connect replays the entire cache, since nothing here remembers what an earlier connection
// received. The shell presents the connector as a cache context, so the enumeration can deliver to
// it directly.
void kovad::func_UplinkConnected(__entry& e) {
  kivDebugSeq seq(m_debug_code, "func_UplinkConnected", "cookie=%u", e.cookie);
  const int32 index = find_uplink(e.cookie);
  if (index < 0) {
    kivDebug(m_debug_code, "ERROR Cannot find an uplink with this cookie!");
    return;
  }
  __uplink* record = m_uplinks[static_cast<uint32>(index)];
  kivDebug(m_debug_code, "Uplink <%s> reports as connected", record->name.c_str());
  local_set_bool(record->status_path, "online", true);
  bexSmartPointer<upshell> shell;
  shell.AttachNew(new upshell(record->connection.get()));
  kivDebug(m_debug_code, "Delivering cache content to uplink");
  m_cache->EnumerateToContext(static_cast<IKOVACacheContext*>(shell.get()));
}

// Only the published flag changes. Record and connector stay in the list, so a later reconnect
// arrives with the same cookie and finds them.
void kovad::func_UplinkConnectionLost(__entry& e) {
  kivDebugSeq seq(m_debug_code, "func_UplinkConnectionLost", "cookie=%u", e.cookie);
  const int32 index = find_uplink(e.cookie);
  if (index < 0) {
    kivDebug(m_debug_code, "ERROR Cannot find an uplink with this cookie!");
    return;
  }
  __uplink* record = m_uplinks[static_cast<uint32>(index)];
  kivDebug(m_debug_code, "Uplink <%s> reports connection lost", record->name.c_str());
  local_set_bool(record->status_path, "online", false);
}
