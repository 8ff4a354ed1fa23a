// viewer_handler: one connection on the kova-viewer endpoint. It is
// registered with the daemon on activation and sends the viewer one
// notification packet per change and alert; vshell adapts it to the cache's
// callback interface for the initial delivery of the cache. At API level 3
// the viewer may send Sync(token), which the daemon answers with
// Synced(token) once everything queued before it, the replay included, has
// been sent (kovad::QueueViewerSync); at level 2 every packet is ignored.
//
// Threads: the IPC server calls the IKIVIpcHandler operations one at a time;
// the Notify operations come from the daemon's worker thread (under the
// viewer lock, or from func_ViewerAttach). m_session is set before the
// handler is registered and not changed afterwards.
#pragma once

#include <string_view>
#include <vector>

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
  // Level 3: the answer to the viewer's Sync(token), from the worker.
  void NotifySynced(uint64 token);
  // One attribute of the cache's replay to this viewer: the same packet as
  // NotifySetAttribute, framed straight into the worker's shared output
  // (no growth of a buffer per field, no copy into the connection), so a
  // replay of a large cache streams at the cost of one size computation
  // and one store per attribute. Traced as NotifySetAttribute when the
  // viewer handler's trace is on. `frame` holds the frame until the next.
  void ReplaySetAttribute(kivIpcSharedPacket& frame, std::string_view path, const char* name, IKIVVariant* value);
  // The replay as the cache holds it, framed into `run` (for this viewer's
  // session): a container's creation, then its attributes a run at a time,
  // each encoded from the cache's view straight into its frame. Once the
  // viewer has gone nothing more is encoded. Not traced: a traced replay
  // takes the calls above (ReplayTraced).
  void ReplayCreateContainer(kivIpcPacketRun& run, const char* path);
  void ReplayAttributes(kivIpcPacketRun& run, std::string_view path, const kovaCacheAttribute* attributes,
                        uint32 count);
  // True when this handler's trace is on: the replay goes through the
  // traced notifications.
  static bool ReplayTraced();
  IKIVIpcSession* Session() const { return m_session.get(); }

  uint32 TEST_key() const { return m_key; }

  // One change being fanned out to every viewer on this thread: while it
  // lives, the viewers notified of exactly this change (the same packet and
  // the same path, name, value and alert objects) share the first one's
  // encoding of the packet. The scope's owner guarantees that those objects
  // stay alive and unchanged until it ends (the cache's arguments during its
  // callback). A notification of any other change is encoded on its own,
  // and a scope opened inside another has its own encoding, so a viewer
  // never gets the bytes of another change. Costs a few stores; nothing is
  // encoded until a viewer is notified; the first framing of the packet
  // serves every viewer's connection (kivIpcSharedPacket).
  class SharedEncoding {
   public:
    SharedEncoding(uint32 number, const char* path, const char* name, IKIVVariant* value, IKOVAAlert* alert);
    ~SharedEncoding();
    SharedEncoding(const SharedEncoding&) = delete;
    SharedEncoding& operator=(const SharedEncoding&) = delete;

   private:
    friend class viewer_handler;
    bool Is(uint32 number, const char* path, const char* name, IKIVVariant* value, IKOVAAlert* alert) const {
      return number == m_number && path == m_path && name == m_name && value == m_value && alert == m_alert;
    }

    SharedEncoding* const m_outer;
    const uint32 m_number;
    const char* const m_path;
    const char* const m_name;
    IKIVVariant* const m_value;
    IKOVAAlert* const m_alert;
    std::vector<uint8>* m_bytes = nullptr;  // the thread's buffer for this depth, once encoded
    kivIpcSharedPacket m_packet;            // the frame every viewer is sent, once framed
    bool m_encoded = false;
    bool m_failed = false;  // the packet could not be encoded
    // Framed while this handler's trace was off: the next viewers are sent
    // the frame at once (send_framed).
    bool m_quiet = false;
  };

 protected:
  ~viewer_handler() override;

 private:
  // The common step of a fan-out: when this change's packet is framed
  // already and tracing is off, sends the frame and returns true.
  bool send_framed(uint32 number, const char* path, const char* name, IKIVVariant* value, IKOVAAlert* alert);
  // NotifySetAttribute past its common step: traced, encoded or framed.
  void notify_set_attribute(const char* path, const char* name, IKIVVariant* value);
  // Sends `number` with the data that `encode(std::vector<uint8>&)`
  // appends: the shared bytes when the scope on this thread is this
  // change's, else encoded straight into the session's output.
  // `frame(kivIpcSharedPacket&)` may frame the shared packet itself,
  // straight into its place (true), sparing the copy of an encoding.
  template <typename Encode, typename Frame>
  void send_notification(uint32 number, const char* path, const char* name, IKIVVariant* value, IKOVAAlert* alert,
                         Encode encode, Frame frame);
  template <typename Encode>
  void send_notification(uint32 number, const char* path, const char* name, IKIVVariant* value, IKOVAAlert* alert,
                         Encode encode) {
    send_notification(number, path, name, value, alert, encode, [](kivIpcSharedPacket&) { return false; });
  }

  bexSmartPointer<kovad> m_daemon;
  bexSmartPointer<IKIVIpcSession> m_session;
  uint32 m_api_level;
  uint32 m_key;
  // Error lines a peer can provoke at will are limited per connection.
  kivDebugLimiter m_trace_limit;
};

// Forwards the cache's replay to one viewer's notifications. Made, used and
// released on the worker thread for one replay. Untraced, the replay
// (EnumerateToReplay) is framed in runs for the viewer's session alone;
// Finish hands on what the last run holds. A traced one
// (EnumerateToContext) goes through the notifications, one per call.
class vshell : public kivComponent, public IKOVACacheReplay {
 public:
  explicit vshell(viewer_handler* handler);
  KIV_COMPONENT_FORWARDING

  void cacheCreateContainer(const char* path) override;
  void cacheDeleteContainer(const char* path) override;
  void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) override;
  void cacheDeleteAttribute(const char* path, const char* name) override;
  void cacheReplayAttributes(const char* path, uint32 path_length, const kovaCacheAttribute* attributes,
                             uint32 count) override;

  // True when the replay may come in runs (the viewer handler's trace is off).
  bool Runs() const { return m_runs; }
  // Sends what the run holds; the frames sent since keep their place after it.
  void Finish() { m_run.Flush(); }

 protected:
  ~vshell() override = default;

 private:
  bexSmartPointer<viewer_handler> m_handler;
  const bool m_runs;
  kivIpcPacketRun m_run;
  kivIpcSharedPacket m_frame;  // the attribute frame last sent
  // The path of the attributes being replayed: a container's attributes
  // come in a row with the same path, measured once.
  const char* m_path = nullptr;
  std::string_view m_path_view;
};
