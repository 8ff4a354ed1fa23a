// The IPC layer: the server with its IP and local listeners, the acceptor
// that maps endpoint names to handlers, the per-connection handler that the
// server drives, and the session through which a handler sends packets.
//
// The server calls one handler operation at a time per connection, in the
// order ipcAuthenticate, ipcActivate, ipcHandlePacket/ipcHandleTransaction...,
// ipcConnectionLost; no packet before a successful ipcActivate. All but
// ipcAuthenticate run on an I/O thread (see there). SendPacket may be called
// from any thread and never blocks.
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

// One packet framed once for many sessions (a fan-out): Frame copies the
// packet's frame into the calling thread's shared output, and each
// session's SendSharedPacket then sends those very bytes, without another
// copy where it can. Made, sent and reset on one thread.
class KIV_API kivIpcSharedPacket {
 public:
  kivIpcSharedPacket() = default;
  ~kivIpcSharedPacket() { Reset(); }
  kivIpcSharedPacket(const kivIpcSharedPacket&) = delete;
  kivIpcSharedPacket& operator=(const kivIpcSharedPacket&) = delete;

  // Frames packet `number` with `size` bytes of `data`; false (and not
  // framed) when the packet is too large to share: send it with SendPacket.
  bool Frame(uint32 number, const void* data, uint32 size);
  // Frames packet `number` with `size` bytes of data that the caller
  // stores at the pointer returned, before the packet is sent; null (and
  // not framed) when the packet is too large to share.
  uint8* Reserve(uint32 number, uint32 size);
  // Lets go of the frame.
  void Reset();

  bool IsFramed() const { return chunk_ != nullptr; }
  uint32 GetNumber() const { return number_; }
  // The packet's data inside the frame.
  const uint8* GetData() const { return data_; }
  uint32 GetSize() const { return size_; }
  // Where the framework keeps the frame (for sessions).
  void* GetChunk() const { return chunk_; }
  uint32 GetFrameBegin() const { return begin_; }
  uint32 GetFrameEnd() const { return end_; }

 private:
  void* chunk_ = nullptr;
  const uint8* data_ = nullptr;
  uint32 number_ = 0;
  uint32 size_ = 0;
  uint32 begin_ = 0;
  uint32 end_ = 0;
};

class kivIpcPacketRun;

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

  // Queues the PACKET frame of `packet` (REQUIRES: framed, on the thread
  // that framed it); what else is as SendPacket. This default sends its data
  // with SendPacket.
  virtual bool SendSharedPacket(const kivIpcSharedPacket& packet) {  // slot 9
    return SendPacket(packet.GetNumber(), packet.GetData(), packet.GetSize());
  }

  // Queues the frames `run` holds (REQUIRES: on the thread that framed
  // them), after what was sent to this session before; what else is as
  // SendPacket. kivIpcPacketRun::Flush calls this. This default sends each
  // frame's data with SendPacket.
  virtual bool SendPacketRun(const kivIpcPacketRun& run);  // slot 10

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

// Many packets framed in a row for one session (the whole state replayed
// to a new peer): the frames are stored one after another into room claimed
// once in the calling thread's shared output, and handed to the session a
// range at a time (up to 64 KiB) with SendPacketRun, so a packet costs a
// few stores and the session's work is paid once per range.
//
// The session is sent the frames in the order they were reserved. A frame
// reserved is sent with the next Flush (or a later Reserve that needs new
// room, or the destructor), once its data is stored: store it before the
// next call on the run. Anything sent to the session by other means goes
// ahead of the frames the run still holds, so Flush first where the order
// matters. Made, used and destroyed on one thread; the session is lent and
// must outlive the run.
class KIV_API kivIpcPacketRun {
 public:
  // The largest frame a run shares; larger packets are sent on their own.
  static constexpr uint32 kMaxFrameBytes = 4096;
  // The PACKET frame around a packet's data: u32 size, u8 kind, u32 number.
  static constexpr uint32 kFrameHeadBytes = 9;

  explicit kivIpcPacketRun(IKIVIpcSession* session) : session_(session) {}
  ~kivIpcPacketRun();  // flushes, then lets go of the thread's output
  kivIpcPacketRun(const kivIpcPacketRun&) = delete;
  kivIpcPacketRun& operator=(const kivIpcPacketRun&) = delete;

  // Frames packet `number` with `size` bytes of data that the caller
  // stores at the pointer returned. Null (nothing framed) when the packet is
  // too large to share: Flush, then send it with SendPacket.
  uint8* Reserve(uint32 number, uint32 size) {
    if (size <= kMaxFrameBytes - kFrameHeadBytes && size + kFrameHeadBytes <= static_cast<size_t>(limit_ - cursor_)) {
      uint8* p = cursor_;
      cursor_ += kFrameHeadBytes + size;
      // The room is written once, front to back: its lines are asked for
      // ahead, so the stores do not wait for memory (a hint only; it
      // never faults, even past the room).
      __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + kPrefetchAhead), 1);
      StoreHead(p, number, size);
      return p + kFrameHeadBytes;
    }
    return x_Reserve(number, size);
  }
  // Hands the frames held so far to the session. False when the session
  // refused them now or before (the connection has gone or hit its output
  // limit): what is framed from then on is dropped too.
  bool Flush() { return cursor_ == sent_ ? !failed_ : x_Flush(); }
  // True once the session has refused frames: the peer will not get them.
  bool Failed() const { return failed_; }

  // For sessions (SendPacketRun): the frames held, as a range of the
  // framework's chunk, and their bytes.
  void* GetChunk() const { return chunk_; }
  uint32 GetFrameBegin() const { return static_cast<uint32>(sent_ - base_); }
  uint32 GetFrameEnd() const { return static_cast<uint32>(cursor_ - base_); }
  const uint8* GetFrames() const { return sent_; }
  size_t GetFrameBytes() const { return static_cast<size_t>(cursor_ - sent_); }

 private:
  static constexpr size_t kPrefetchAhead = 512;
  static void StoreU32(uint8* p, uint32 v) {
    p[0] = static_cast<uint8>(v);
    p[1] = static_cast<uint8>(v >> 8);
    p[2] = static_cast<uint8>(v >> 16);
    p[3] = static_cast<uint8>(v >> 24);
  }
  static void StoreHead(uint8* p, uint32 number, uint32 size) {
    StoreU32(p, 1 + 4 + size);
    p[4] = 0x04;  // PACKET
    StoreU32(p + 5, number);
  }
  uint8* x_Reserve(uint32 number, uint32 size);
  bool x_Flush();
  // Gives back the room claimed and not used, and the chunk's reference.
  void x_LetGo();

  IKIVIpcSession* const session_;
  void* chunk_ = nullptr;    // holds a reference while set
  uint8* base_ = nullptr;    // the chunk's first byte
  uint8* sent_ = nullptr;    // frames before this were handed to the session
  uint8* cursor_ = nullptr;  // the next frame goes here
  uint8* limit_ = nullptr;   // end of the room claimed
  bool failed_ = false;
};

inline bool IKIVIpcSession::SendPacketRun(const kivIpcPacketRun& run) {
  const uint8* p = run.GetFrames();
  const uint8* const end = p + run.GetFrameBytes();
  auto load = [](const uint8* q) {
    return uint32{q[0]} | uint32{q[1]} << 8 | uint32{q[2]} << 16 | uint32{q[3]} << 24;
  };
  bool ok = true;
  while (ok && p < end) {
    const uint32 size = load(p) - 5;  // u8 kind and u32 number
    ok = SendPacket(load(p + 5), p + kivIpcPacketRun::kFrameHeadBytes, size);
    p += kivIpcPacketRun::kFrameHeadBytes + size;
  }
  return ok;
}

class IKIVIpcHandler : public IKIVInterface {
 public:
  virtual int ipcGetEncryptionMode() = 0;                                        // slot 3
  virtual int ipcGetCompressionMode() = 0;                                       // slot 4
  virtual void ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) = 0;  // slot 5
  // Runs on one of the server's login-check threads, not on an I/O thread,
  // so it may take its time (hash a password); it may block only for as
  // long as a check takes. The connection waits for its answer and calls
  // nothing else of the handler meanwhile; what it stores is seen by the
  // later calls. A login whose connection closed before its turn is never
  // checked. False refuses, with the thread's last error as the reason.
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
