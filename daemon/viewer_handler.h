// viewer_handler: one connection on the kova-viewer endpoint. It is
// registered with the daemon on activation and sends the viewer one
// notification packet per change and alert; vshell adapts it to the cache's
// callback interface for the initial delivery of the cache.
//
// Threads: the IPC server calls the IKIVIpcHandler operations one at a time;
// the Notify operations come from the daemon's worker thread (under the
// viewer lock, or from func_ViewerAttach). m_session is set before the
// handler is registered and not changed afterwards.
#pragma once

#include "daemon/main.h"

class viewer_handler : public kivComponent, public IKIVIpcHandler {
 public:
  explicit viewer_handler(kovad* daemon);
  KIV_COMPONENT_FORWARDING

  int ipcGetEncryptionMode() override;
  int ipcGetCompressionMode() override;
  void ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) override;
  bool ipcAuthenticate(const ipc_auth_info& auth) override;
  bool ipcActivate(IKIVIpcSession* session, uint32 api_level) override;
  void ipcConnectionLost() override;
  void ipcHandlePacket(uint32 packet, IKIVDataSource* data) override;
  bool ipcHandleTransaction(uint32 packet, IKIVDataSource* request, IKIVDataSink* reply) override;

  void NotifyCreateContainer(const char* path);
  void NotifyDeleteContainer(const char* path);
  void NotifySetAttribute(const char* path, const char* name, IKIVVariant* value);
  void NotifyDeleteAttribute(const char* path, const char* name);
  void NotifyRaiseAlert(IKOVAAlert* alert);

  uint32 TEST_key() const { return m_key; }

  // While one lives on a thread, the viewers notified on that thread of one
  // and the same change (the daemon's fan-out of it to every viewer) share
  // the first viewer's encoding of the packet. A notification of any other
  // change (another packet, path, name, value or alert) is encoded on its
  // own, and a scope opened inside another has its own encoding, so a viewer
  // never gets the bytes of another change.
  class SharedEncoding {
   public:
    SharedEncoding();
    ~SharedEncoding();
    SharedEncoding(const SharedEncoding&) = delete;
    SharedEncoding& operator=(const SharedEncoding&) = delete;
  };

 protected:
  ~viewer_handler() override;

 private:
  // Sends `number` with the bytes that `encode(kivBufferDataSink&)` writes,
  // or with the shared encoding of the change being fanned out when the
  // packet, path, name, value and alert are that change's.
  template <typename Encode>
  void send_notification(uint32 number, const char* path, const char* name, IKIVVariant* value, IKOVAAlert* alert,
                         Encode encode);

  bexSmartPointer<kovad> m_daemon;
  bexSmartPointer<IKIVIpcSession> m_session;
  uint32 m_api_level;
  uint32 m_key;
  // Error lines a peer can provoke at will are limited per connection.
  kivDebugLimiter m_trace_limit;
};

// Forwards the cache's replay to one viewer's notifications.
class vshell : public kivComponent, public IKOVACacheContext {
 public:
  explicit vshell(viewer_handler* handler);
  KIV_COMPONENT_FORWARDING

  void cacheCreateContainer(const char* path) override;
  void cacheDeleteContainer(const char* path) override;
  void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) override;
  void cacheDeleteAttribute(const char* path, const char* name) override;

 protected:
  ~vshell() override = default;

 private:
  bexSmartPointer<viewer_handler> m_handler;
};
