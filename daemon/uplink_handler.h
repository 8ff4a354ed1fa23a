// uplink_handler: one connection on the kova-uplink endpoint, from a
// downstream daemon. It logs the peer in as a configured downlink, registers
// the session with the daemon's downlink registry, places every container
// path the peer sends under the downlink's root (or beside it, for data the
// peer itself received from further down), and when the connection is lost
// deletes every top-level node the peer brought (the droplist) before
// revoking the session.
//
// Every path that names a top-level "@" node outside the downlink's own
// root is admitted only when the daemon's downlink_owners grants the node to
// this session: the first write into a free node claims it, a write into a
// node that another session owns or another downlink's configured root is
// refused (reported once per node and session), and the session's end
// deletes and frees only what it owns. A path the cache would refuse (too
// long or too deep) is dropped before it can claim or keep anything, and a
// session that brings more top-level nodes than the daemon's
// max-downlink-nodes is closed with an error naming the limit; its nodes
// go as at any session end. Alerts gain a "daemon" detail, the
// path in this daemon's tree of the daemon that raised them.
//
// upshell adapts one uplink connector to the cache's callback interface, so
// that the cache can replay its whole content into it.
//
// Threads: the IPC server calls the handler one operation at a time, so its
// members need no lock; the registry calls take the daemon's downlink lock
// (or the owners' own), and the write entry points only queue. The nodes
// the session owns and those it was refused are its own members, so a
// packet into one of them takes no lock at all. upshell runs on the worker
// thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "daemon/main.h"
#include "kovacore/cache_hash_set.h"

class uplink_handler : public kivComponent, public IKIVIpcHandler {
 public:
  explicit uplink_handler(kovad* daemon);
  KIV_COMPONENT_FORWARDING

  int ipcGetEncryptionMode() override;
  int ipcGetCompressionMode() override;
  void ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) override;
  bool ipcAuthenticate(const ipc_auth_info& auth) override;
  bool ipcActivate(IKIVIpcSession* session, uint32 api_level) override;
  void ipcConnectionLost() override;
  void ipcHandlePacket(uint32 packet, IKIVDataSource* data) override;
  bool ipcHandleTransaction(uint32 packet, IKIVDataSource* request, IKIVDataSink* reply) override;

  // Rewrites `path` into this daemon's path space; with `track`, a top-level
  // "@" node the result lies under is claimed and joins the droplist.
  void translate_path(kivString& path, bool track);
  // translate_path from `received` into `placed` (another string,
  // overwritten). False when the result lies in a top-level node that this
  // session may not write (the packet is then dropped).
  bool place_path(const kivString& received, kivString& placed, bool track);
  // Records a failed decode of `operation` (class 1, code 17, the read
  // error as cause). Always false.
  bool decode_fail(const char* operation);

  uint32 TEST_key() const { return m_key; }
  const kivStringArray& TEST_droplist() const { return m_droplist; }

 protected:
  ~uplink_handler() override;

 private:
  // What a path is asked for: a write that claims a free node (creations
  // and sets), one that does not (deletions), or a look that neither claims
  // nor counts as a conflict (an alert's "daemon" detail).
  enum class access { claim, write, look };
  // place_path for `access`.
  bool place(const kivString& received, kivString& placed, access how);
  // True when this session may write `placed` (a path beginning with "@").
  bool admit(const kivString& placed, access how);
  // The droplist entry equal to `top`, or -1.
  int32 find_owned(std::string_view top) const;
  void add_owned(std::string_view top);
  void report_conflict(std::string_view top, const downlink_owners::verdict& verdict);
  // The session wants one more top-level node than its limit allows:
  // closes it with that error (once).
  void close_over_limit(uint32 limit);
  // Adds the "daemon" detail, or places the one that came; may replace
  // `alert` by a copy.
  void add_provenance(bexSmartPointer<IKOVAAlert>& alert);

  bexSmartPointer<kovad> m_daemon;
  bexSmartPointer<IKIVIpcSession> m_session;
  uint32 m_key;
  kivString m_ident;
  kivString m_root;
  kivString m_prefix;
  uint32 m_record;  // index of the downlink's registry record while registered
  // The nodes to delete at the end: the root, then every top-level node the
  // session claimed, each once. m_owned indexes them by text.
  kivStringArray m_droplist;
  struct owned_slot {
    uint32 index_plus_1;  // 0: empty
    uint32 hash;
  };
  struct owned_traits {
    static bool IsEmpty(const owned_slot& s) { return s.index_plus_1 == 0; }
    static uint32 Hash(const owned_slot& s) { return s.hash; }
  };
  kovacore::OpenSet<owned_slot, owned_traits> m_owned;
  uint32 m_last_top;  // index of the droplist entry matched last
  bool m_over_limit;  // closed for bringing too many top-level nodes
  // Top-level nodes refused to this session, each with the owners'
  // generation when it was last asked: asked again only once that moved.
  struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, uint64, text_hash, std::equal_to<>> m_refused;
  // Packet decoding: the path as received, as placed here, and the name.
  kivString m_received;
  kivString m_placed;
  kivString m_name;
  // Error lines a peer can provoke at will are limited per connection.
  kivDebugLimiter m_trace_limit;
};

// Forwards the cache's replay to one uplink connector.
class upshell : public kivComponent, public IKOVACacheContext {
 public:
  explicit upshell(IKOVAUplinkConnection* connection);
  KIV_COMPONENT_FORWARDING

  void cacheCreateContainer(const char* path) override;
  void cacheDeleteContainer(const char* path) override;
  void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) override;
  void cacheDeleteAttribute(const char* path, const char* name) override;

 protected:
  ~upshell() override;

 private:
  bexSmartPointer<IKOVAUplinkConnection> m_connection;
};
