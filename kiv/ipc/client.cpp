// kivIpcClient: a blocking client of the wire protocol with timeouts,
// batching of outgoing packets and heartbeats.
//
// Locks: write_mutex_ guards the write buffer and is held while it is
// written out; io_mutex_ is held only around one non-blocking socket call.
// The read side (parser, read buffer, queued packets) belongs to the one
// thread that reads. Waiting (poll) happens with neither lock... except that
// a sender waiting for the socket to drain keeps write_mutex_, so other
// senders queue behind it, which is what bounds the buffer.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "kiv/ipc/client_errors.h"
#include "kiv/ipc/client_socket.h"
#include "kiv/ipc/frame.h"
#include "system/kiv_debug.h"
#include "system/kiv_ipc_client.h"
#include "system/template/bexSmartPointer.h"

using kiv::ipc::ClientSocket;
using kiv::ipc::kErrCannotConnect;
using kiv::ipc::kErrConnectionClosed;
using kiv::ipc::Frame;
using kiv::ipc::FrameKind;
using kiv::ipc::MonotonicMs;
using kiv::ipc::ParseStatus;

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// Connection events, written when "kiv.ipc.client" is traced.
uint32 TraceCode() {
  static const uint32 code = kivDebugAllocateCode("kiv.ipc.client");
  return code;
}

struct QueuedPacket {
  uint32 number;
  std::vector<uint8> data;
};

enum class Phase : int { kDisconnected, kConnected, kWelcomed, kActive };
enum class Got { kFrame, kTimeout, kClosed };

}  // namespace

class kivIpcClient::Impl {
 public:
  explicit Impl(const kivIpcClientOptions& options)
      : options_(options), parser_(options.max_frame_bytes) {
    if (options_.max_frame_bytes < 16) options_.max_frame_bytes = 16;
  }

  // ---- errors ---------------------------------------------------------------

  bool Fail(const kivIpcError& error, bool close) {
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      error_ = error;
    }
    IKIVErrorMessage* message = nullptr;
    if (error.ToErrorMessage(&message) && message != nullptr) {
      kivSetLastErrorObject(message);
      message->Release();
    }
    if (close) {
      if (kivDebugEnabled(TraceCode())) {
        kivDebug(TraceCode(), "connection to %s ended: %s", address_.c_str(),
                 error.Describe().c_str());
      }
      Shutdown();
    }
    return false;
  }
  bool FailClosed(std::string_view reason, const kivIpcError* cause = nullptr) {
    std::string text = "Connection to " + address_.str() + " closed: " + std::string(reason);
    kivIpcError e = kiv::ipc::MakeClientError(2, kErrConnectionClosed, {address_.view(), reason}, text);
    if (cause != nullptr) e.cause = std::make_shared<kivIpcError>(*cause);
    return Fail(e, true);
  }
  bool FailProtocol(uint32 code, std::string_view detail = {}) {
    kivIpcError cause = kiv::ipc::MakeProtocolError(code, detail);
    return FailClosed(cause.text.view(), &cause);
  }
  bool FailNotConnected() {
    if (phase_ == Phase::kDisconnected && !address_.IsEmpty()) {
      kivIpcError reason;
      {
        std::lock_guard<std::mutex> lock(error_mutex_);
        reason = error_;
      }
      if (reason.IsSet()) return Fail(reason, false);  // why the connection went away
    }
    return Fail(kiv::ipc::MakeClientError(2, kErrConnectionClosed, {address_.view(), "not connected"},
                          "Not connected" + (address_.IsEmpty() ? std::string() : " to " + address_.str())),
                false);
  }
  bool FailLocal(uint32 code, std::string_view detail) {
    return Fail(kiv::ipc::MakeProtocolError(code, detail), false);
  }

  // Marks the connection gone and wakes any thread polling it. The
  // descriptor stays open until Close so that it cannot be reused under a
  // thread that still polls it.
  void Shutdown() {
    phase_ = Phase::kDisconnected;
    std::lock_guard<std::mutex> lock(io_mutex_);
    if (socket_.IsOpen()) ::shutdown(socket_.GetFd(), SHUT_RDWR);
  }

  void Reset() {
    std::lock_guard<std::mutex> write(write_mutex_);
    std::lock_guard<std::mutex> io(io_mutex_);
    socket_.Close();
    phase_ = Phase::kDisconnected;
    wbuf_.clear();
    parser_.Reset();
    queued_.clear();
    api_level_ = 0;
  }

  // ---- connecting -----------------------------------------------------------

  bool Connected(const char* address) {
    address_ = address;
    int64 now = MonotonicMs();
    last_send_ms_ = now;
    last_recv_ms_ = now;
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      error_.Clear();
    }
    phase_ = Phase::kConnected;
    kivDebug(TraceCode(), "connected to %s", address_.c_str());
    return true;
  }
  bool FailConnect(const kivString& address, std::string_view reason) {
    address_ = address;
    std::string text = "Cannot connect to " + address.str() + ": " + std::string(reason);
    return Fail(kiv::ipc::MakeClientError(2, kErrCannotConnect, {address.view(), reason}, text), true);
  }

  bool ConnectUnix(const char* path) {
    Reset();
    kivString address("unix:");
    address.AppendString(path == nullptr ? "" : path);
    std::string reason;
    bool ok;
    {
      std::lock_guard<std::mutex> lock(io_mutex_);
      ok = socket_.ConnectUnix(path, options_.timeout_ms, reason);
    }
    if (!ok) return FailConnect(address, reason);
    return Connected(address.c_str());
  }

  bool ConnectTcp(const char* host, uint16 port) {
    Reset();
    kivString address;
    const char* h = host == nullptr ? "" : host;
    if (std::strchr(h, ':') != nullptr) {
      address.Printf("[%s]:%u", h, port);
    } else {
      address.Printf("%s:%u", h, port);
    }
    kiv::ipc::TlsSettings tls;
    tls.enabled = options_.tls;
    tls.ca_file = options_.tls_ca_file.str();
    tls.server_name = options_.tls_server_name.str();
    std::string reason;
    bool ok;
    {
      std::lock_guard<std::mutex> lock(io_mutex_);
      ok = socket_.ConnectTcp(h, port, options_.timeout_ms, tls, reason);
    }
    if (!ok) return FailConnect(address, reason);
    return Connected(address.c_str());
  }

  bool Connect(const char* address, uint16 default_port) {
    std::string a = address == nullptr ? "" : address;
    if (a.rfind("unix:", 0) == 0) return ConnectUnix(a.c_str() + 5);
    if (a.find('/') != std::string::npos) return ConnectUnix(a.c_str());
    std::string host = a;
    std::string port;
    if (!a.empty() && a[0] == '[') {
      size_t close = a.find(']');
      if (close == std::string::npos) return FailConnect(kivString(a), "malformed address");
      host = a.substr(1, close - 1);
      if (close + 1 < a.size()) {
        if (a[close + 1] != ':') return FailConnect(kivString(a), "malformed address");
        port = a.substr(close + 2);
      }
    } else if (size_t colon = a.find(':'); colon != std::string::npos &&
                                           a.find(':', colon + 1) == std::string::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    uint32 number = default_port;
    if (port.empty() && number == 0 && (a.empty() || a.back() != ':')) {
      return FailConnect(kivString(a), "no port given");
    }
    if (!port.empty() || (a.size() > 0 && a.back() == ':')) {
      number = 0;
      for (char c : port) {
        if (c < '0' || c > '9' || number > 65535) {
          number = 0;
          break;
        }
        number = number * 10 + static_cast<uint32>(c - '0');
      }
      if (number == 0 || number > 65535) {
        return FailConnect(kivString(a), "invalid port '" + port + "'");
      }
    }
    if (host.empty()) return FailConnect(kivString(a), "no host name");
    return ConnectTcp(host.c_str(), static_cast<uint16>(number));
  }

  // ---- writing --------------------------------------------------------------

  // Writes the whole write buffer. REQUIRES: write_mutex_ held.
  bool WriteBufferLocked() {
    size_t offset = 0;
    int64 stall_deadline = MonotonicMs() + options_.write_timeout_ms;
    while (offset < wbuf_.size()) {
      size_t done = 0;
      short events = 0;
      std::string reason;
      ClientSocket::Io io;
      int fd;
      {
        std::lock_guard<std::mutex> lock(io_mutex_);
        if (phase_ == Phase::kDisconnected || !socket_.IsOpen()) {
          wbuf_.clear();
          return FailNotConnected();
        }
        io = socket_.Write(wbuf_.data() + offset, wbuf_.size() - offset, done, events, reason);
        fd = socket_.GetFd();
      }
      if (io == ClientSocket::Io::kDone) {
        offset += done;
        int64 now = MonotonicMs();
        last_send_ms_ = now;
        stall_deadline = now + options_.write_timeout_ms;
        continue;
      }
      if (io != ClientSocket::Io::kWouldBlock) {
        wbuf_.clear();
        return FailClosed(reason);
      }
      int64 left = stall_deadline - MonotonicMs();
      if (options_.write_timeout_ms != 0 && left <= 0) {
        wbuf_.clear();
        kivIpcError cause = kiv::ipc::MakeProtocolError(kiv::ipc::kErrOutputLimit);
        return FailClosed("the server stopped reading", &cause);
      }
      pollfd p{fd, events, 0};
      ::poll(&p, 1, options_.write_timeout_ms == 0 ? -1 : static_cast<int>(left));
    }
    wbuf_.clear();
    return true;
  }

  bool HeartbeatDue(int64 now) const {
    return options_.heartbeat_ms != 0 && now - last_send_ms_ >= options_.heartbeat_ms;
  }

  // Appends one frame built by `encode` to the write buffer; writes the
  // buffer out when it passed the threshold, when `flush` is set, or when
  // nothing went out for a heartbeat interval.
  template <typename Encode>
  bool Queue(bool flush, Encode&& encode) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    size_t mark = wbuf_.size();
    if (!encode(wbuf_)) {
      wbuf_.resize(mark);
      return false;
    }
    size_t frame = wbuf_.size() - mark - 4;
    if (frame > options_.max_frame_bytes) {
      wbuf_.resize(mark);
      return FailLocal(kiv::ipc::kErrFrameTooLarge,
                       std::to_string(frame) + " bytes, the limit is " +
                           std::to_string(options_.max_frame_bytes));
    }
    if (flush || wbuf_.size() >= options_.flush_threshold_bytes || HeartbeatDue(MonotonicMs())) {
      return WriteBufferLocked();
    }
    return true;
  }

  bool Flush() {
    std::lock_guard<std::mutex> lock(write_mutex_);
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    return WriteBufferLocked();
  }

  bool SendPing() {
    uint64 token = next_ping_.fetch_add(1);
    return Queue(true, [&](std::vector<uint8>& out) {
      kiv::ipc::EncodePing(out, token);
      return true;
    });
  }

  template <typename Encode>
  bool QueuePacket(uint32 number, Encode&& encode_data) {
    if (phase_ != Phase::kActive) {
      if (phase_ == Phase::kDisconnected) return FailNotConnected();
      return FailLocal(kiv::ipc::kErrOutOfOrder, "a packet before the endpoint was activated");
    }
    return Queue(false, [&](std::vector<uint8>& out) {
      size_t f = kiv::ipc::BeginFrame(out, FrameKind::kPacket);
      kiv::ipc::AppendU32(out, number);
      if (!encode_data(out)) return false;
      kiv::ipc::EndFrame(out, f);
      return true;
    });
  }

  // ---- reading --------------------------------------------------------------

  // The next frame that is not a heartbeat. ERROR frames end the connection
  // with the server's error.
  Got ReadFrame(int64 deadline, Frame& frame) {
    if (rbuf_.size() < kReadChunk) rbuf_.resize(kReadChunk);
    for (;;) {
      if (phase_ == Phase::kDisconnected) {
        FailNotConnected();
        return Got::kClosed;
      }
      ParseStatus st = parser_.Next(frame);
      if (st == ParseStatus::kError) {
        FailProtocol(parser_.GetErrorCode(), "the server sent a frame of size 0 or above the limit");
        return Got::kClosed;
      }
      if (st == ParseStatus::kFrame) {
        last_recv_ms_ = MonotonicMs();
        switch (static_cast<FrameKind>(frame.kind)) {
          case FrameKind::kPing: {
            uint64 token = 0;
            if (!kiv::ipc::DecodePing(frame.payload, token)) {
              FailProtocol(kiv::ipc::kErrMalformedFrame, "PING");
              return Got::kClosed;
            }
            if (!Queue(true, [&](std::vector<uint8>& out) {
                  kiv::ipc::EncodePong(out, token);
                  return true;
                })) {
              return Got::kClosed;
            }
            continue;
          }
          case FrameKind::kPong:
            if (pong_wanted_) return Got::kFrame;
            continue;
          case FrameKind::kError: {
            kivIpcError error;
            if (!kiv::ipc::DecodeError(frame.payload, error)) {
              FailProtocol(kiv::ipc::kErrMalformedFrame, "ERROR");
            } else {
              Fail(error, true);
            }
            return Got::kClosed;
          }
          default:
            return Got::kFrame;
        }
      }
      size_t done = 0;
      short events = 0;
      std::string reason;
      ClientSocket::Io io;
      int fd;
      {
        std::lock_guard<std::mutex> lock(io_mutex_);
        io = socket_.Read(rbuf_.data(), rbuf_.size(), done, events, reason);
        fd = socket_.GetFd();
      }
      if (io == ClientSocket::Io::kDone) {
        parser_.Feed(rbuf_.data(), done);
        continue;
      }
      if (io == ClientSocket::Io::kClosed) {
        FailClosed("the server closed the connection");
        return Got::kClosed;
      }
      if (io == ClientSocket::Io::kError) {
        if (phase_ == Phase::kDisconnected) {
          FailNotConnected();
        } else {
          FailClosed(reason);
        }
        return Got::kClosed;
      }
      int64 now = MonotonicMs();
      if (HeartbeatDue(now) && !SendPing()) return Got::kClosed;
      if (options_.idle_timeout_ms != 0 && now - last_recv_ms_ >= options_.idle_timeout_ms) {
        kivIpcError cause = kiv::ipc::MakeProtocolError(kiv::ipc::kErrIdleTimeout);
        FailClosed("nothing received for " + std::to_string(options_.idle_timeout_ms) + " ms",
                   &cause);
        return Got::kClosed;
      }
      if (deadline >= 0 && now >= deadline) return Got::kTimeout;
      int64 wait = deadline >= 0 ? deadline - now : -1;
      auto at_most = [&](int64 until) {
        int64 left = until - now;
        if (left < 1) left = 1;
        if (wait < 0 || left < wait) wait = left;
      };
      if (options_.heartbeat_ms != 0) at_most(last_send_ms_ + options_.heartbeat_ms);
      if (options_.idle_timeout_ms != 0) at_most(last_recv_ms_ + options_.idle_timeout_ms);
      pollfd p{fd, events, 0};
      ::poll(&p, 1, wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
    }
  }

  // A known kind in the wrong place is out of order; an unknown kind is a
  // malformed frame.
  bool UnexpectedFrame(uint8 kind, const std::string& where) {
    const char* name = kiv::ipc::FrameKindName(kind);
    if (std::strcmp(name, "UNKNOWN") != 0) {
      return FailProtocol(kiv::ipc::kErrOutOfOrder, name + where);
    }
    char text[48];
    std::snprintf(text, sizeof(text), "unknown frame kind 0x%02x", kind);
    return FailProtocol(kiv::ipc::kErrMalformedFrame, text + where);
  }

  int64 RequestDeadline() const {
    return options_.timeout_ms == 0 ? -1 : MonotonicMs() + options_.timeout_ms;
  }

  // Waits for the answer to `request`, one of `expected`.
  bool AwaitAnswer(const char* request, FrameKind expected, Frame& frame) {
    int64 deadline = RequestDeadline();
    for (;;) {
      Got got = ReadFrame(deadline, frame);
      if (got == Got::kClosed) return false;
      if (got == Got::kTimeout) {
        return FailClosed(std::string("no answer to ") + request + " within " +
                          std::to_string(options_.timeout_ms) + " ms");
      }
      if (frame.kind == static_cast<uint8>(expected)) return true;
      return UnexpectedFrame(frame.kind, std::string(" in answer to ") + request);
    }
  }

  bool Hello(const char* endpoint, uint32 api_min, uint32 api_max, kivIpcWelcome* welcome) {
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    if (phase_ != Phase::kConnected) return FailLocal(kiv::ipc::kErrOutOfOrder, "a second HELLO");
    std::string_view name = endpoint == nullptr ? std::string_view() : endpoint;
    if (!Queue(true, [&](std::vector<uint8>& out) {
          kiv::ipc::EncodeHello(out, name, api_min, api_max);
          return true;
        })) {
      return false;
    }
    Frame frame;
    if (!AwaitAnswer("HELLO", FrameKind::kWelcome, frame)) return false;
    kiv::ipc::Welcome w;
    if (!kiv::ipc::DecodeWelcome(frame.payload, w)) {
      return FailProtocol(kiv::ipc::kErrMalformedFrame, "WELCOME");
    }
    welcome_ = {w.encryption_mode, w.compression_mode, w.api_min, w.api_max};
    if (welcome != nullptr) *welcome = welcome_;
    phase_ = Phase::kWelcomed;
    return true;
  }

  bool Authenticate(uint32 type, const char* ident, const char* password) {
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    if (phase_ != Phase::kWelcomed) {
      return FailLocal(kiv::ipc::kErrOutOfOrder, "AUTH must follow HELLO and precede ACTIVATE");
    }
    std::string_view i = ident == nullptr ? std::string_view() : ident;
    std::string_view p = password == nullptr ? std::string_view() : password;
    if (!Queue(true, [&](std::vector<uint8>& out) {
          kiv::ipc::EncodeAuth(out, type, i, p);
          return true;
        })) {
      return false;
    }
    Frame frame;
    return AwaitAnswer("AUTH", FrameKind::kOk, frame);
  }

  bool Activate(uint32 level) {
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    if (phase_ != Phase::kWelcomed) {
      return FailLocal(kiv::ipc::kErrOutOfOrder, "ACTIVATE must follow HELLO, once");
    }
    if (!Queue(true, [&](std::vector<uint8>& out) {
          kiv::ipc::EncodeActivate(out, level);
          return true;
        })) {
      return false;
    }
    Frame frame;
    if (!AwaitAnswer("ACTIVATE", FrameKind::kOk, frame)) return false;
    api_level_ = level;
    phase_ = Phase::kActive;
    kivDebug(TraceCode(), "activated at API level %u on %s", level, address_.c_str());
    return true;
  }

  bool Open(const char* endpoint, uint32 api_min, uint32 api_max) {
    kivIpcWelcome w;
    if (!Hello(endpoint, api_min, api_max, &w)) return false;
    uint32 low = std::max(api_min, w.api_min);
    uint32 high = std::min(api_max, w.api_max);
    if (low > high) {
      kivIpcError cause = kiv::ipc::MakeProtocolError(
          kiv::ipc::kErrNoCommonApiLevel,
          "the client speaks " + std::to_string(api_min) + " to " + std::to_string(api_max) +
              ", the server " + std::to_string(w.api_min) + " to " + std::to_string(w.api_max));
      return FailClosed(cause.text.view(), &cause);
    }
    return Activate(high);
  }

  // PING, then reads until its PONG: the server answers a PING only after
  // it has handled every frame before it.
  bool RoundTrip() {
    if (phase_ != Phase::kActive) {
      if (phase_ == Phase::kDisconnected) return FailNotConnected();
      return FailLocal(kiv::ipc::kErrOutOfOrder, "a round trip before the endpoint was activated");
    }
    const uint64 token = next_ping_.fetch_add(1);
    if (!Queue(true, [&](std::vector<uint8>& out) {
          kiv::ipc::EncodePing(out, token);
          return true;
        })) {
      return false;
    }
    struct Wanting {
      bool& flag;
      explicit Wanting(bool& f) : flag(f) { flag = true; }
      ~Wanting() { flag = false; }
    } wanting(pong_wanted_);
    int64 deadline = RequestDeadline();
    Frame frame;
    for (;;) {
      Got got = ReadFrame(deadline, frame);
      if (got == Got::kClosed) return false;
      if (got == Got::kTimeout) {
        return FailClosed("no answer to PING within " + std::to_string(options_.timeout_ms) + " ms");
      }
      switch (static_cast<FrameKind>(frame.kind)) {
        case FrameKind::kPong: {
          uint64 got_token = 0;
          if (!kiv::ipc::DecodePing(frame.payload, got_token)) {
            return FailProtocol(kiv::ipc::kErrMalformedFrame, "PONG");
          }
          if (got_token == token) return true;
          continue;  // the answer to an earlier heartbeat
        }
        case FrameKind::kPacket: {
          kiv::ipc::Packet packet;
          if (!kiv::ipc::DecodePacket(frame.payload, packet)) {
            return FailProtocol(kiv::ipc::kErrMalformedFrame, "PACKET");
          }
          queued_.push_back({packet.number, {packet.data.begin(), packet.data.end()}});
          continue;
        }
        default:
          return UnexpectedFrame(frame.kind, " while waiting for a PONG");
      }
    }
  }

  bool Transaction(uint32 id, uint32 number, const void* data, uint32 size,
                   std::vector<uint8>& reply) {
    if (phase_ != Phase::kActive) {
      if (phase_ == Phase::kDisconnected) return FailNotConnected();
      return FailLocal(kiv::ipc::kErrOutOfOrder, "a transaction before the endpoint was activated");
    }
    if (!Queue(true, [&](std::vector<uint8>& out) {
          kiv::ipc::EncodeTransaction(out, id, number, data, size);
          return true;
        })) {
      return false;
    }
    int64 deadline = RequestDeadline();
    Frame frame;
    for (;;) {
      Got got = ReadFrame(deadline, frame);
      if (got == Got::kClosed) return false;
      if (got == Got::kTimeout) {
        return FailClosed("no answer to TRANSACTION " + std::to_string(id) + " within " +
                          std::to_string(options_.timeout_ms) + " ms");
      }
      switch (static_cast<FrameKind>(frame.kind)) {
        case FrameKind::kPacket: {
          kiv::ipc::Packet packet;
          if (!kiv::ipc::DecodePacket(frame.payload, packet)) {
            return FailProtocol(kiv::ipc::kErrMalformedFrame, "PACKET");
          }
          queued_.push_back({packet.number, {packet.data.begin(), packet.data.end()}});
          continue;
        }
        case FrameKind::kReply: {
          kiv::ipc::Reply r;
          if (!kiv::ipc::DecodeReply(frame.payload, r)) {
            return FailProtocol(kiv::ipc::kErrMalformedFrame, "REPLY");
          }
          if (r.id != id) continue;  // a late answer to an abandoned request
          reply.assign(r.data.begin(), r.data.end());
          return true;
        }
        case FrameKind::kTransactionError: {
          uint32 rid = 0;
          kivIpcError error;
          if (!kiv::ipc::DecodeTransactionError(frame.payload, rid, error)) {
            return FailProtocol(kiv::ipc::kErrMalformedFrame, "TRANSACTION_ERROR");
          }
          if (rid != id) continue;
          return Fail(error, false);
        }
        default:
          return UnexpectedFrame(frame.kind, " while waiting for a REPLY");
      }
    }
  }

  kivIpcReceiveStatus Receive(int timeout_ms, uint32& number, std::span<const uint8>& data) {
    if (!queued_.empty()) {
      current_ = std::move(queued_.front().data);
      number = queued_.front().number;
      queued_.pop_front();
      data = current_;
      return kivIpcReceiveStatus::kPacket;
    }
    if (!Flush()) return kivIpcReceiveStatus::kClosed;
    int64 deadline = timeout_ms < 0 ? -1 : MonotonicMs() + timeout_ms;
    Frame frame;
    for (;;) {
      Got got = ReadFrame(deadline, frame);
      if (got == Got::kClosed) return kivIpcReceiveStatus::kClosed;
      if (got == Got::kTimeout) return kivIpcReceiveStatus::kTimeout;
      switch (static_cast<FrameKind>(frame.kind)) {
        case FrameKind::kPacket: {
          kiv::ipc::Packet packet;
          if (!kiv::ipc::DecodePacket(frame.payload, packet)) {
            FailProtocol(kiv::ipc::kErrMalformedFrame, "PACKET");
            return kivIpcReceiveStatus::kClosed;
          }
          number = packet.number;
          data = packet.data;
          return kivIpcReceiveStatus::kPacket;
        }
        case FrameKind::kReply:
        case FrameKind::kTransactionError:
          continue;  // late answers to abandoned transactions
        default:
          UnexpectedFrame(frame.kind, " after activation");
          return kivIpcReceiveStatus::kClosed;
      }
    }
  }

  void Close(bool flush) {
    if (flush && phase_ != Phase::kDisconnected) {
      std::lock_guard<std::mutex> lock(write_mutex_);
      if (!wbuf_.empty()) WriteBufferLocked();
    }
    Reset();
  }

  kivIpcClientOptions options_;
  ClientSocket socket_;
  std::mutex io_mutex_;
  mutable std::mutex write_mutex_;
  std::vector<uint8> wbuf_;
  kiv::ipc::FrameParser parser_;
  std::vector<uint8> rbuf_;
  std::deque<QueuedPacket> queued_;
  std::vector<uint8> current_;
  std::atomic<int64> last_send_ms_{0};
  std::atomic<int64> last_recv_ms_{0};
  std::atomic<uint64> next_ping_{1};
  bool pong_wanted_ = false;  // the reading thread waits in RoundTrip
  std::atomic<Phase> phase_{Phase::kDisconnected};
  kivString address_;
  kivIpcWelcome welcome_;
  uint32 api_level_ = 0;
  mutable std::mutex error_mutex_;
  kivIpcError error_;
};

// ---- kivIpcClient -----------------------------------------------------------

kivIpcClient::kivIpcClient() : impl_(std::make_unique<Impl>(kivIpcClientOptions{})) {}
kivIpcClient::kivIpcClient(const kivIpcClientOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}
kivIpcClient::~kivIpcClient() { impl_->Close(false); }

bool kivIpcClient::ConnectUnix(const char* path) { return impl_->ConnectUnix(path); }
bool kivIpcClient::ConnectTcp(const char* host, uint16 port) { return impl_->ConnectTcp(host, port); }
bool kivIpcClient::Connect(const char* address, uint16 default_port) {
  return impl_->Connect(address, default_port);
}

bool kivIpcClient::Hello(const char* endpoint, uint32 api_min, uint32 api_max,
                         kivIpcWelcome* welcome) {
  return impl_->Hello(endpoint, api_min, api_max, welcome);
}
bool kivIpcClient::Authenticate(uint32 type, const char* ident, const char* password) {
  return impl_->Authenticate(type, ident, password);
}
bool kivIpcClient::Activate(uint32 api_level) { return impl_->Activate(api_level); }
bool kivIpcClient::Open(const char* endpoint, uint32 api_min, uint32 api_max) {
  return impl_->Open(endpoint, api_min, api_max);
}

bool kivIpcClient::SendPacket(uint32 number, const void* data, uint32 size) {
  return impl_->QueuePacket(number, [&](std::vector<uint8>& out) {
    kiv::ipc::AppendBytes(out, data, size);
    return true;
  });
}
bool kivIpcClient::Flush() { return impl_->Flush(); }
size_t kivIpcClient::GetPendingBytes() const {
  std::lock_guard<std::mutex> lock(impl_->write_mutex_);
  return impl_->wbuf_.size();
}

bool kivIpcClient::SendPacketEncoded(uint32 number, bool (*encode)(void*, std::vector<uint8>&),
                                     void* context) {
  return impl_->QueuePacket(number, [&](std::vector<uint8>& out) {
    if (encode(context, out)) return true;
    return impl_->FailLocal(kiv::ipc::kErrMalformedFrame, "the packet data could not be encoded");
  });
}

bool kivIpcClient::RoundTrip() { return impl_->RoundTrip(); }

bool kivIpcClient::Transaction(uint32 id, uint32 number, const void* data, uint32 size,
                               std::vector<uint8>& reply) {
  return impl_->Transaction(id, number, data, size, reply);
}

kivIpcReceiveStatus kivIpcClient::Receive(int timeout_ms, uint32& number,
                                          std::span<const uint8>& data) {
  return impl_->Receive(timeout_ms, number, data);
}

void kivIpcClient::Close() { impl_->Close(true); }
void kivIpcClient::Abort() { impl_->Close(false); }
bool kivIpcClient::IsConnected() const { return impl_->phase_ != Phase::kDisconnected; }

kivIpcError kivIpcClient::GetError() const {
  std::lock_guard<std::mutex> lock(impl_->error_mutex_);
  return impl_->error_;
}
int kivIpcClient::GetPollFd() const {
  std::lock_guard<std::mutex> lock(impl_->io_mutex_);
  return impl_->phase_ == Phase::kDisconnected ? -1 : impl_->socket_.GetFd();
}
const kivString& kivIpcClient::GetAddress() const { return impl_->address_; }
uint32 kivIpcClient::GetApiLevel() const { return impl_->api_level_; }
