// The IPC layer: the server with its IP and local listeners, the acceptor
// that maps endpoint names to handlers, the per-connection handler that the
// server drives, and the session through which a handler sends packets.
//
// The server calls one handler operation at a time per connection, in the
// order ipcAuthenticate, ipcActivate, ipcHandlePacket/ipcHandleTransaction...,
// ipcConnectionLost; no packet before a successful ipcActivate. SendPacket
// may be called from any thread and never blocks.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

#include "system/kiv_component.h"
#include "system/kiv_data.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

// Encryption and compression modes a handler may ask for. Mode 2 means "as
// the listener is configured" for encryption and "none" for compression.
enum : int {
  kivIpcEncryptionNone = 1,
  kivIpcEncryptionListener = 2,
  kivIpcCompressionNone = 2,
};

struct ipc_auth_info {
  uint32 type = 0;  // 1: ident and password
  kivString ident;
  kivString password;
};

class IKIVIpcSession : public IKIVInterface {
 public:
  // "unix" or "tcp:ADDRESS:PORT" of the peer.
  virtual void GetPeerName(kivString& name) = 0;                     // slot 3
  // True for a Unix-socket or loopback peer.
  virtual bool IsLocalPeer() = 0;                                    // slot 4
  // Queues one PACKET frame; false when the connection is gone or its output
  // limit was reached (the connection is then closed).
  virtual bool SendPacket(uint32 packet, const void* data, uint32 size) = 0;  // slot 5
  // Closes the connection after the output queued so far.
  virtual void Disconnect() = 0;                                     // slot 6
  // Sends an ERROR frame carrying the calling thread's last error after the
  // output queued so far, then closes the connection; frames the peer sent
  // behind the current one are not handled.
  virtual void DisconnectWithLastError() = 0;                        // slot 7
  // Queues one PACKET frame whose data `encode(context, out)` appends to
  // `out`, a buffer of the session's choosing (where the frame is gathered
  // for sending), so that the data is written once and not copied. False
  // from `encode` queues nothing of this packet and fails the call; what
  // else is as SendPacket. This default encodes into a buffer of the
  // calling thread and calls SendPacket.
  virtual bool SendPacketEncoded(uint32 packet, bool (*encode)(void* context, std::vector<uint8>& out),
                                 void* context) {  // slot 8
    thread_local std::vector<uint8> data;
    data.clear();
    if (!encode(context, data)) return false;
    return SendPacket(packet, data.data(), static_cast<uint32>(data.size()));
  }

  // SendPacketEncoded with a callable `encode(std::vector<uint8>&) -> bool`.
  template <typename Encode>
  bool SendPacketWith(uint32 packet, Encode&& encode) {
    using Fn = std::remove_reference_t<Encode>;
    return SendPacketEncoded(
        packet, [](void* context, std::vector<uint8>& out) { return (*static_cast<Fn*>(context))(out); },
        const_cast<void*>(static_cast<const void*>(&encode)));
  }

 protected:
  ~IKIVIpcSession() = default;
};

class IKIVIpcHandler : public IKIVInterface {
 public:
  virtual int ipcGetEncryptionMode() = 0;                                        // slot 3
  virtual int ipcGetCompressionMode() = 0;                                       // slot 4
  virtual void ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) = 0;  // slot 5
  virtual bool ipcAuthenticate(const ipc_auth_info& auth) = 0;                   // slot 6
  virtual bool ipcActivate(IKIVIpcSession* session, uint32 api_level) = 0;       // slot 7
  virtual void ipcConnectionLost() = 0;                                          // slot 8
  virtual void ipcHandlePacket(uint32 packet, IKIVDataSource* data) = 0;         // slot 9
  virtual bool ipcHandleTransaction(uint32 packet, IKIVDataSource* request, IKIVDataSink* reply) = 0;  // slot 10
  // After the frames of one read have been handled, on the same thread and
  // before the next read (activated handlers only): a handler that gathers
  // the work of several packets hands it on here. By default nothing.
  virtual void ipcInputDone() {}                                                 // slot 11

 protected:
  ~IKIVIpcHandler() = default;
};

class IKIVIpcAcceptor : public IKIVInterface {
 public:
  // Stores a new handler with one reference in *handler and returns true, or
  // returns false with the thread's last error set.
  virtual bool ipcOpenEndpoint(const char* endpoint, IKIVIpcHandler** handler) = 0;  // slot 3

 protected:
  ~IKIVIpcAcceptor() = default;
};

// kivIpcReadGate: back-pressure from a consumer to the connections that
// feed it. Producers Add to the gate's level what they queue, the consumer
// Removes what it has handled; above the high mark the gate closes, and the
// connections attached to it (IKIVIpcServer::SetReadGate) stop reading
// from their peers after the frames already read, until the level is back
// at the low mark. Nothing is dropped: a paused peer simply waits, and its
// liveness deadlines do not run meanwhile.
//
// Reports from different threads may arrive in any order: a consumer can
// report handing out an item before its producer's report of the insert
// lands. The level is therefore signed, and a transient deficit reads as an
// empty backlog rather than a huge one; once every report is in, the level
// is exact again.
//
// Thread-safe. Add and Remove are an atomic add and a load; only the step
// that closes or opens the gate takes its small mutex. The gate must
// outlive the server it is attached to.
class KIV_API kivIpcReadGate {
 public:
  kivIpcReadGate() = default;
  kivIpcReadGate(const kivIpcReadGate&) = delete;
  kivIpcReadGate& operator=(const kivIpcReadGate&) = delete;

  // Closes above `high`, opens at `low` or below. `high` 0: never closes.
  // Set before the gate is used.
  void SetMarks(uint64 high, uint64 low);

  // The level's change and the look at the gate's state are sequentially
  // consistent with the steps that close and open it, so a producer closing
  // and a consumer draining always see each other's move.
  void Add(uint64 n) {
    const int64 level = level_.fetch_add(static_cast<int64>(n)) + static_cast<int64>(n);
    if (high_ != 0 && level > high_ && open_.load()) x_Close();
  }
  void Remove(uint64 n) {
    const int64 level = level_.fetch_sub(static_cast<int64>(n)) - static_cast<int64>(n);
    if (level <= low_ && !open_.load()) x_Open();
  }
  bool IsOpen() const { return open_.load(std::memory_order_acquire); }
  // What is queued as far as the reports that have arrived tell (0 during a
  // transient deficit).
  uint64 GetLevel() const {
    const int64 level = level_.load(std::memory_order_relaxed);
    return level < 0 ? 0 : static_cast<uint64>(level);
  }
  // How often the gate has closed.
  uint64 GetCloseCount() const { return closes_.load(std::memory_order_relaxed); }

  // False when the gate is open now. Otherwise true, and `resume` runs once
  // on the thread that opens the gate; it must not block.
  bool WhenOpen(std::function<void()> resume);

 private:
  void x_Close();
  void x_Open();

  std::atomic<int64> level_{0};
  std::atomic<bool> open_{true};
  std::atomic<uint64> closes_{0};
  int64 high_ = 0;  // 0: never closes
  int64 low_ = 0;
  std::mutex mutex_;
  std::vector<std::function<void()>> waiters_;  // guarded by mutex_
};

class IKIVIpcServer : public IKIVInterface {
 public:
  // The acceptor is lent: the server does not count it, and its owner keeps
  // it alive until the server is released.
  virtual bool AttachAcceptor(const char* name, IKIVIpcAcceptor* acceptor) = 0;  // slot 3
  // Listens on the address of kiv.conf (loopback by default); port 0 takes a
  // free port (GetIpPort tells which). Speaks TLS from the first byte when
  // kiv.conf names a certificate and a key. False, with the last error set,
  // when the address cannot be bound or the TLS files cannot be used.
  virtual bool EnableIpListener(uint16 port) = 0;                                // slot 4
  // Listens on <run-dir>/<endpoint>.sock, mode 0660. The name may hold no
  // '/' and no ".."; a stale socket file is replaced, anything else at the
  // path (a live server's socket, another file) makes the call fail.
  virtual bool EnableLocalListener(const char* endpoint) = 0;                    // slot 5
  virtual uint16 GetIpPort() = 0;                                                // slot 6
  virtual void GetLocalSocketPath(kivString& path) = 0;                          // slot 7
  // Connections activated on `endpoint` from now on stop reading while
  // `gate` is closed (null: no longer). The gate is lent and must outlive
  // the server.
  virtual void SetReadGate(const char* endpoint, kivIpcReadGate* gate) = 0;     // slot 8
  // The endpoints that peers on other hosts may open when kiv.conf has no
  // remote-endpoints key (none until this is called); any other name is
  // refused to them as an unknown endpoint.
  virtual void SetRemoteEndpoints(const char* const* names, uint32 count) = 0;  // slot 9
  // The error that refuses an unknown endpoint where no acceptor gives its
  // own: with no acceptor attached, and a name not open to a remote peer.
  // By default class 2, module "kiv", code 45 ("No endpoint '%1'").
  virtual void SetUnknownEndpointError(uint32 error_class, const char* module, uint32 code) = 0;  // slot 10

 protected:
  ~IKIVIpcServer() = default;
};

// A new server with one reference, its settings read from the [ipc] table
// of kiv.conf (false, with the last error set, when that file exists but
// cannot be read or parsed). Releasing the last reference stops it:
// listeners closed, every connection closed after its handler call in
// flight, ipcConnectionLost called on every activated handler, handlers
// released, threads joined, the local socket file removed.
KIV_API bool kivCreateIpcServer(const char* name, IKIVIpcServer** server);

// A thread that sends many packets in a row (the daemon's worker during a
// fan-out) may defer its sends: SendPacket then only appends to each
// connection's output, and kivIpcFlushDeferredSends starts one write per
// connection for everything appended since. Turning deferral off flushes.
// Per thread; a thread that never calls these sends at once.
KIV_API void kivIpcDeferSends(bool defer);
KIV_API void kivIpcFlushDeferredSends();

// During a handler call for a received frame (on an IPC server thread): how
// many other bytes arrived in the same read as the frame, 0 when it came
// alone. A handler may do a lone frame's work at once and leave the frames
// of a busy stream to be queued. SIZE_MAX on any other thread or outside
// such a call.
KIV_API size_t kivIpcInputWithFrame();
