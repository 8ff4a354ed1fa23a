// ClientConnection: the asynchronous client side of one conversation of the
// wire protocol, on Asio: connect (Unix socket, TCP with a bounded name
// lookup, TLS with the server's certificate chain and name verified), HELLO,
// WELCOME, optionally AUTH, ACTIVATE, then PACKET frames both ways, with
// heartbeats in both directions and an idle timeout. Its output buffer is
// bounded like a server connection's: above the soft limit a connection that
// drained nothing for the idle timeout is cut; above the hard limit at once.
//
// Threading: events run on the connection's strand of the io_context it
// was created on, one at a time, with one exception: on a connection whose
// owner reads the socket itself (LetCallerRead), the input events (`frame`,
// `frames`, `received`) run on whichever thread reads, the owner's reading
// thread or the strand, under the connection's input lock, and `read_turn`
// tells the owner when the strand wants to read. `closed` is the last event,
// exactly once, on the strand. QueuePacket, Close, CheckTimers and the
// getters are safe from any thread and never block: QueuePacket only appends
// to the output buffer under a short mutex that no event callback holds.
// SendRaw may also write to the socket on the calling thread (one
// non-blocking system call). Timing decisions read the clock given at
// creation; a timer on the io_context re-checks them several times per
// shortest interval, except on a clock of the caller's (tests), which runs
// no timer: CheckTimers applies them when the test says.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "system/kiv_ipc_client.h"

namespace asio {
class io_context;
}

namespace kiv::ipc {

using ClientClock = std::function<std::chrono::steady_clock::time_point()>;

// Where to connect: a Unix socket when `unix_path` is set, else host:port.
struct KIV_API ClientTarget {
  std::string unix_path;
  std::string host;
  uint16 port = 0;
  // "unix:PATH" or "HOST:PORT" ("[V6]:PORT" for an IPv6 address).
  std::string Describe() const;
};

// What to open. The password is wiped from memory once AUTH is written, and
// from every copy the connection made when it goes. An empty endpoint opens
// nothing: the connection is raw, for a caller that runs the conversation
// itself (QueueRaw, and every frame but PING through `frame`).
struct KIV_API ClientLogin {
  std::string endpoint;
  uint32 api_min = 2;
  uint32 api_max = 2;
  bool authenticate = false;
  uint32 auth_type = 1;
  std::string ident;
  std::string password;
  ~ClientLogin();
};

struct ClientEvents {
  // ACTIVATE was answered OK at `api_level`; packets may be queued.
  std::function<void(uint32 api_level)> active;
  // A PACKET frame from the server; `data` is valid during the call.
  std::function<void(uint32 number, std::span<const uint8> data)> packet;
  // The connection is over: `why` is the server's ERROR, what the client
  // found, or "closed by this side" after Close.
  // The error is the handler's to keep (a handler taking it by const& works too).
  std::function<void(kivIpcError&& why)> closed;
  // Raw connections: the stream is up; every frame the server sends except
  // PING (answered here); after a read that delivered frames, they have all
  // been delivered (so a caller may gather them and pass them on once).
  std::function<void()> connected;
  std::function<void(uint8 kind, std::span<const uint8> payload)> frame;
  // Raw connections, optional: whole frames (headers included, each checked
  // against the size limit) that followed each other in one read, handed on
  // at once; PING, ERROR and frames split across reads still go through
  // `frame`, in their place.
  std::function<void(std::span<const uint8> frames)> frames;
  std::function<void()> received;
  // Any connection: a write completed (unsent bytes went down); the next
  // write, if any, starts after it returns.
  std::function<void()> written;
  // Connections whose owner may read the socket itself (LetCallerRead): who
  // reads is the owner's to decide, under the lock of its inbox, so that a
  // thread waiting for input is never left waiting on a socket someone else
  // emptied. The strand asks with kStart before it reads: true, it has the
  // turn until it says kStop (the socket was empty, reading paused or the
  // input ended); false, the owner's thread is reading the socket, and the
  // strand parks until ResumeStrandReading or its ticker asks again.
  enum class ReadTurn { kStart, kStop };
  std::function<bool(ReadTurn)> read_turn;
};

class KIV_API ClientConnection {
 public:
  // `clock` null: std::chrono::steady_clock.
  static std::shared_ptr<ClientConnection> Create(asio::io_context& io, const kivIpcClientOptions& options,
                                                  ClientEvents events,
                                                  ClientClock clock = nullptr);
  virtual ~ClientConnection() = default;

  // Once: connects and opens the endpoint; `active` or `closed` follows.
  virtual void Start(ClientTarget target, ClientLogin login) = 0;

  // Queues one PACKET frame whose data `encode(std::vector<uint8>& out)`
  // appends. False when the connection is not active, when `encode` fails
  // (nothing queued, the connection stays up), or when the frame would pass
  // the output limits (the connection is then cut with kiv 6).
  template <typename Encode>
  bool QueuePacket(uint32 number, Encode&& encode) {
    using Fn = std::remove_reference_t<Encode>;
    return QueueEncoded(
        number, [](void* context, std::vector<uint8>& out) { return (*static_cast<Fn*>(context))(out); },
        const_cast<void*>(static_cast<const void*>(&encode)));
  }
  virtual bool QueueEncoded(uint32 number, bool (*encode)(void*, std::vector<uint8>&), void* context) = 0;
  // Raw connections: queues whole frames; false as QueuePacket.
  virtual bool QueueRaw(const uint8* frames, size_t size) = 0;
  // As QueueRaw, but while no output waits the frames are written on the
  // calling thread at once (plain streams; one non-blocking send), which
  // saves the hand-off to the I/O thread. Only what the socket does not take
  // is queued (bytes written at once draw no `written` event). For callers
  // whose thread may make a system call.
  virtual bool SendRaw(const uint8* frames, size_t size) = 0;
  // Any thread: stops (or resumes) reading from the socket after the frames
  // already read, so a caller that does not keep up pushes back on the
  // server instead of piling up input. The idle timeout does not apply
  // while paused.
  virtual void PauseReading(bool paused) = 0;

  // Closes at once, dropping unsent output; `closed` follows on the strand
  // unless the connection was already over.
  virtual void Close() = 0;
  // Applies the heartbeat, idle, handshake and drain deadlines now.
  virtual void CheckTimers() = 0;

  virtual bool IsActive() const = 0;
  // Bytes queued and not yet taken by the socket.
  virtual uint64 GetUnsentBytes() const = 0;
  // Bytes of output so far: `queued` counts every byte the connection took
  // (frames and its own control frames), `written` those the socket took.
  // Frames queued when `queued` read Q have all been written once `written`
  // reaches Q, whatever other threads queue meanwhile.
  struct OutputCount {
    uint64 queued = 0;
    uint64 written = 0;
  };
  virtual OutputCount GetOutputCount() const = 0;
  virtual const std::string& GetAddress() const = 0;
};

}  // namespace kiv::ipc
