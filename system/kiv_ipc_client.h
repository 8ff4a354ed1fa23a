// The IPC client: one connection to an endpoint of a server that speaks the
// framework's wire protocol. What the packets of an endpoint hold is the
// business of its own codec, which queues them with SendPacketWith.
//
// kivIpcError is a value class (copy freely). kivIpcClient is a blocking
// facade over the asynchronous client connection, whose I/O runs on one
// thread the process's clients share: heartbeats, answers to PING and the
// idle timeout go on there whether or not the caller reads. Output goes to
// the socket from the calling thread while nothing else is being written;
// input reaches the reading thread a whole read's frames at a time, read
// from the socket by that thread itself while it waits for input on a
// plain (not TLS) stream whose poll descriptor is not in use, else by the
// I/O thread. It is used by one thread at a time, with one exception: one
// thread may sit in Receive (or Transaction) while other threads call the
// Send*/Flush operations; the write side and the input side have locks of
// their own, so a blocked reader never blocks a sender. Connect, Hello,
// Authenticate, Activate and Close must not overlap any other call.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "system/kiv_error.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

// An error as it travels on the wire: what the server sent in an ERROR or
// TRANSACTION_ERROR frame, or what the client found itself (a connection
// that failed, a malformed frame). Its text is the one the sender formatted;
// when empty, Describe() formats it from the local message table if it can.
struct KIV_API kivIpcError {
  uint32 error_class = 0;  // 0 with no module: no error
  kivString module;
  uint32 code = 0;
  std::vector<kivString> arguments;
  kivString text;
  std::shared_ptr<const kivIpcError> cause;

  bool IsSet() const { return error_class != 0 || code != 0 || !module.IsEmpty(); }
  void Clear() { *this = kivIpcError{}; }
  // "text (module code N)", followed by "; cause: ..." for each cause.
  kivString Describe() const;
  // The error as a framework error object (its text formatted again from the
  // local tables), with one reference; false when no error is set.
  bool ToErrorMessage(IKIVErrorMessage** out) const;
  // Copies `message` and its causes (at most eight levels); null clears.
  void FromErrorMessage(IKIVErrorMessage* message);
};

struct kivIpcClientOptions {
  // Limit for connecting (name lookup, TCP and TLS handshake) and for each
  // answer to HELLO, AUTH, ACTIVATE and TRANSACTION. 0: wait for ever.
  uint32 timeout_ms = 10000;
  // Largest frame accepted from the server, and largest packet sent.
  uint32 max_frame_bytes = 16u * 1024u * 1024u;
  // A PING is sent when nothing was sent for this long. 0: never.
  uint32 heartbeat_ms = 10000;
  // The connection is given up when nothing arrived for this long (not
  // counted while input the caller has not read yet holds reading back).
  // 0: never.
  uint32 idle_timeout_ms = 30000;
  // Unsent output of the asynchronous client: above the soft limit a
  // connection that drained nothing for the idle timeout is cut; above the
  // hard limit at once (kiv 6).
  uint64 send_soft_limit_bytes = 64ull * 1024 * 1024;
  uint64 send_hard_limit_bytes = 1024ull * 1024 * 1024;
  // Buffered packets are handed to the connection (and written in the
  // background) once the write buffer passes this size.
  uint32 flush_threshold_bytes = 64u * 1024u;
  // A Flush (or Close) during which nothing drains for this long fails
  // (error code 6).
  uint32 write_timeout_ms = 30000;
  // TCP only: speak TLS from the first byte, verify the server's certificate
  // against `tls_ca_file` (the system's CAs when empty) and its name against
  // `tls_server_name` (the host connected to when empty).
  bool tls = false;
  // True when kiv.conf sets [ipc-client] `tls` itself (either way), so a
  // caller can tell an explicit "tls = false" from a file that says nothing.
  bool tls_configured = false;
  kivString tls_ca_file;
  kivString tls_server_name;
};

// Fills `options` from kiv.conf in the configuration directory: [ipc-client]
// `tls`, `tls-ca` and `tls-server-name`, and from [ipc] the frame limit, the
// output limits, the heartbeat and the idle timeout (which both ends of a
// connection share; their defaults when absent). TLS keys that kiv.conf leaves out keep the
// values `options` had. False, with the
// thread's last error set, when kiv.conf exists but cannot be read.
KIV_API bool kivLoadIpcClientOptions(kivIpcClientOptions& options);

// The server's answer to HELLO.
struct kivIpcWelcome {
  uint32 encryption_mode = 0;
  uint32 compression_mode = 0;
  uint32 api_min = 0;
  uint32 api_max = 0;
};

// One packet of a ReceiveBatch: `data` points into the client's buffer
// until the next call that reads.
struct kivIpcPacket {
  uint32 number = 0;
  std::span<const uint8> data;
};

enum class kivIpcReceiveStatus {
  kPacket,   // a PACKET frame arrived
  kTimeout,  // nothing within the time given; the connection stays up
  kClosed,   // the connection is gone: GetError() says why
};

class KIV_API kivIpcClient {
 public:
  kivIpcClient();
  explicit kivIpcClient(const kivIpcClientOptions& options);
  ~kivIpcClient();  // Closes without flushing.
  kivIpcClient(const kivIpcClient&) = delete;
  kivIpcClient& operator=(const kivIpcClient&) = delete;

  // Every operation returning bool returns false on failure, with GetError()
  // (and the calling thread's last error) describing it. A failure other
  // than a refused transaction closes the connection.

  // Connects to a Unix-domain socket.
  bool ConnectUnix(const char* path);
  // Connects to host:port over TCP (TCP_NODELAY), with TLS when the options
  // ask for it. `host` is a name, an IPv4 or an IPv6 address.
  bool ConnectTcp(const char* host, uint16 port);
  // "unix:PATH", a path containing '/', "HOST:PORT", "[V6]:PORT" or "HOST"
  // (then `default_port`; 0 makes the port required).
  bool Connect(const char* address, uint16 default_port = 0);

  // HELLO; fills `welcome` from the server's WELCOME.
  bool Hello(const char* endpoint, uint32 api_min, uint32 api_max,
             kivIpcWelcome* welcome = nullptr);
  // AUTH (type 1: ident and password); true when the server answered OK.
  bool Authenticate(uint32 type, const char* ident, const char* password);
  // ACTIVATE; true when the server answered OK.
  bool Activate(uint32 api_level);
  // Hello, then Activate at the highest level both sides support.
  bool Open(const char* endpoint, uint32 api_min = 2, uint32 api_max = 2);

  // Queues one PACKET frame. The buffer is written out once it passes the
  // flush threshold; call Flush() to send what is queued now.
  bool SendPacket(uint32 number, const void* data, uint32 size);
  bool Flush();
  // Bytes queued and not yet written.
  size_t GetPendingBytes() const;

  // Queues one PACKET frame whose data `encode(std::vector<uint8>& out)`
  // appends straight into the write buffer; false from `encode` queues
  // nothing and fails the call (malformed data, the connection stays up).
  template <typename Encode>
  bool SendPacketWith(uint32 number, Encode&& encode) {
    using Fn = std::remove_reference_t<Encode>;
    return SendPacketEncoded(
        number, [](void* context, std::vector<uint8>& out) { return (*static_cast<Fn*>(context))(out); },
        const_cast<void*>(static_cast<const void*>(&encode)));
  }
  bool SendPacketEncoded(uint32 number, bool (*encode)(void*, std::vector<uint8>&), void* context);

  // Flushes, sends PING and waits (within the timeout) for its PONG. The
  // server handles a connection's frames in order and answers a PING only
  // after every frame before it, so on true everything sent before has been
  // taken by the endpoint. PACKET frames that arrive meanwhile are kept for
  // Receive. Reading side: not while another thread is in Receive.
  bool RoundTrip();

  // Flushes, sends TRANSACTION `id` and waits for its REPLY (data copied to
  // `reply`). A TRANSACTION_ERROR returns false with the server's error and
  // leaves the connection open. PACKET frames that arrive meanwhile are kept
  // for Receive.
  bool Transaction(uint32 id, uint32 number, const void* data, uint32 size,
                   std::vector<uint8>& reply);

  // Waits up to `timeout_ms` (0: only what is already there, negative: for
  // ever) for the next PACKET, answering PING with PONG and sending PING
  // when idle past the heartbeat. Flushes queued output first. On kPacket
  // `data` points into the client's buffer until the next call that reads.
  // Input is read ahead up to about 1 MiB; past that the connection stops
  // reading until the caller catches up, so the server sees a slow reader.
  kivIpcReceiveStatus Receive(int timeout_ms, uint32& number, std::span<const uint8>& data);
  // As Receive, for several packets at once: waits as Receive for the
  // first, then adds those that arrived with it, up to `out.size()`, in
  // order; `count` says how many (at least one on kPacket, else 0). Every
  // `data` stays valid until the next call that reads. An empty `out`
  // receives nothing (kTimeout).
  kivIpcReceiveStatus ReceiveBatch(int timeout_ms, std::span<kivIpcPacket> out, size_t& count);

  // Flushes what can be written within the write timeout, then closes.
  void Close();
  // Closes at once, dropping queued output.
  void Abort();
  bool IsConnected() const;

  // The failure of the last operation that failed (a copy: a reader and a
  // sender on two threads may each set it; each thread's own failure is also
  // its last error, kivGetLastError).
  kivIpcError GetError() const;
  // A descriptor for callers that wait on several with poll(): readable
  // while a frame waits to be read or the connection has ended; then call
  // Receive(0, ...). -1 when not connected.
  int GetPollFd() const;
  // What was connected to: "unix:PATH" or "HOST:PORT".
  const kivString& GetAddress() const;
  // The level agreed by Open, or given to Activate.
  uint32 GetApiLevel() const;

 private:
  friend class kivIpcClientSeam;  // tests and fuzzing: a server in memory
  class Impl;
  std::unique_ptr<Impl> impl_;
};
