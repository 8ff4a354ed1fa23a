// uplink_handler: one connection on the kova-uplink endpoint, from a
// downstream daemon. It logs the peer in as a configured downlink, registers
// the session with the daemon's downlink registry, places every container
// path the peer sends under the downlink's root (or beside it, for data the
// peer itself received from further down), and when the connection is lost
// deletes every top-level node the peer brought (the droplist) before
// revoking the session.
//
// upshell adapts one uplink connector to the cache's callback interface, so
// that the cache can replay its whole content into it.
//
// Threads: the IPC server calls the handler one operation at a time, so its
// members need no lock; the registry calls take the daemon's downlink lock
// and the write entry points only queue. upshell runs on the worker thread.
#pragma once

#include "daemon/main.h"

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
  // "@" node the result lies under joins the droplist.
  void translate_path(kivString& path, bool track);
  // translate_path from `received` into `placed` (another string, overwritten).
  void place_path(const kivString& received, kivString& placed, bool track);
  // Records a failed decode of `operation` (class 1, code 17, the read
  // error as cause). Always false.
  bool decode_fail(const char* operation);

  uint32 TEST_key() const { return m_key; }
  const kivStringArray& TEST_droplist() const { return m_droplist; }

 protected:
  ~uplink_handler() override;

 private:
  void track_top_level(const kivString& path);

  bexSmartPointer<kovad> m_daemon;
  bexSmartPointer<IKIVIpcSession> m_session;
  uint32 m_key;
  kivString m_ident;
  kivString m_root;
  kivString m_prefix;
  kivStringArray m_droplist;
  uint32 m_last_top;  // index of the droplist entry matched last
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
