// Test support for the IPC server: a raw-socket peer that writes frames
// byte by byte as the wire protocol lays them out (its own little-endian
// encoder, independent of the framework's codec), and a recording acceptor
// and handler whose calls tests wait for with deadlines.
//
// RawPeer is used by one test thread. The recorder is thread-safe: handler
// calls arrive on the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "system/kiv_ipc.h"
#include "system/template/bexSmartPointer.h"

namespace ipctest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8>;

// ---- encoding ----------------------------------------------------------------

struct Writer {
  Bytes out;
  Writer& U8(uint8 v);
  Writer& U32(uint32 v);
  Writer& U64(uint64 v);
  Writer& Str(std::string_view s);
  Writer& Raw(const void* data, size_t n);
};

enum Kind : uint8 {
  kHello = 0x01,
  kAuth = 0x02,
  kActivate = 0x03,
  kPacket = 0x04,
  kTransaction = 0x05,
  kPing = 0x06,
  kPong = 0x07,
  kWelcome = 0x81,
  kOk = 0x82,
  kError = 0x83,
  kReply = 0x85,
  kTransactionError = 0x86,
};

Bytes MakeFrame(uint8 kind, const Bytes& payload);
Bytes Hello(std::string_view endpoint, uint32 api_min = 2, uint32 api_max = 2, uint32 magic = 0x3156494B);
Bytes Auth(uint32 type, std::string_view ident, std::string_view password);
Bytes Activate(uint32 level);
Bytes Packet(uint32 number, std::string_view data);
Bytes Transaction(uint32 id, uint32 number, std::string_view data);
Bytes Ping(uint64 token);
Bytes Concat(std::initializer_list<Bytes> parts);

// ---- decoding ----------------------------------------------------------------

struct Reader {
  std::span<const uint8> data;
  size_t pos = 0;
  bool ok = true;
  uint8 U8();
  uint32 U32();
  uint64 U64();
  std::string Str();
  std::string Rest();
};

struct WireError {
  uint32 error_class = 0;
  std::string module;
  uint32 code = 0;
  std::vector<std::string> args;
  std::string text;
  std::shared_ptr<WireError> cause;
};
bool ReadWireError(Reader& r, WireError& out, int depth = 0);

struct RawFrame {
  uint8 kind = 0;
  Bytes payload;
};

// ---- the peer ----------------------------------------------------------------

class RawPeer {
 public:
  static std::unique_ptr<RawPeer> ConnectUnix(const std::string& path);
  static std::unique_ptr<RawPeer> ConnectTcp(const std::string& address, uint16 port);
  // From the local IPv4 address `source` (127.0.0.2, say: another peer
  // address on the loopback interface).
  static std::unique_ptr<RawPeer> ConnectTcpFrom(const std::string& source, const std::string& address,
                                                 uint16 port);
  ~RawPeer();

  bool Send(const Bytes& bytes);
  // Sends `bytes` in writes of `piece` bytes each.
  bool SendInPieces(const Bytes& bytes, size_t piece);
  // The next frame, or false on end of stream, error or timeout.
  bool ReadFrame(RawFrame& frame, std::chrono::milliseconds timeout = 10s);
  // The next frame that is not a PING (PINGs are answered with PONG).
  bool ReadNonPing(RawFrame& frame, std::chrono::milliseconds timeout = 10s);
  // True when the server ends the stream within the timeout; frames read
  // on the way are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = 10s);
  // HELLO, WELCOME, ACTIVATE, OK for `endpoint`; false on anything else.
  bool Handshake(std::string_view endpoint);
  int fd() const { return fd_; }

 private:
  explicit RawPeer(int fd) : fd_(fd) {}
  bool Fill(size_t need, std::chrono::steady_clock::time_point deadline);
  int fd_;
  Bytes in_;
};

// ---- recording handler and acceptor -------------------------------------------

struct Behaviour {
  bool refuse_auth = false;
  bool refuse_activate = false;
  uint32 api_min = 2;
  uint32 api_max = 2;
  // Packets sent from inside ipcActivate (numbers 1000, 1001, ...), of
  // `activate_packet_bytes` each (0: the text "earlyN"), half of them before
  // and half after a pause of `activate_pause`.
  uint32 send_during_activate = 0;
  uint32 activate_packet_bytes = 0;
  std::chrono::milliseconds activate_pause{0};
  bool throw_on_packet = false;
  // Called on the server's thread for every packet, after it is recorded.
  std::function<void()> on_packet;
  // Called by ipcAuthenticate with the ident, after it is recorded and
  // before it answers (a stand-in for the work of checking a password).
  std::function<void(const std::string& ident)> on_auth;
};

class Recorder {
 public:
  void Add(std::string event);
  void Clear();
  std::vector<std::string> Events();
  size_t Count(const std::string& event);
  size_t CountPrefix(const std::string& prefix);
  // Waits until `pred` holds over the events, at most `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = 10s);
  bool WaitForCount(const std::string& event, size_t count, std::chrono::milliseconds timeout = 10s);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

class TestHandler;

// Opens "test" (and "kova-uplink", for the remote-peer rule) with a
// TestHandler; any other name is refused as the daemon refuses it.
class TestAcceptor final : public IKIVIpcAcceptor {
 public:
  explicit TestAcceptor(Recorder& recorder) : recorder_(recorder) {}
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  bool ipcOpenEndpoint(const char* endpoint, IKIVIpcHandler** handler) override;

  Behaviour behaviour;
  // Every handler opened, in order (each kept with a reference).
  std::vector<TestHandler*> Handlers();
  void ReleaseHandlers();

 private:
  Recorder& recorder_;
  std::mutex mutex_;
  std::vector<TestHandler*> handlers_;
};

class TestHandler final : public kivComponent, public IKIVIpcHandler {
 public:
  TestHandler(Recorder& recorder, Behaviour behaviour, uint32 id);
  KIV_COMPONENT_FORWARDING

  int ipcGetEncryptionMode() override { return kivIpcEncryptionListener; }
  int ipcGetCompressionMode() override { return kivIpcCompressionNone; }
  void ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) override;
  bool ipcAuthenticate(const ipc_auth_info& auth) override;
  bool ipcActivate(IKIVIpcSession* session, uint32 api_level) override;
  void ipcConnectionLost() override;
  void ipcHandlePacket(uint32 packet, IKIVDataSource* data) override;
  bool ipcHandleTransaction(uint32 packet, IKIVDataSource* request, IKIVDataSink* reply) override;

  // The session from ipcActivate (null before), with a new reference.
  IKIVIpcSession* Session();
  uint32 id() const { return id_; }

 private:
  ~TestHandler() override = default;
  void Log(const std::string& event);

  Recorder& recorder_;
  const Behaviour behaviour_;
  const uint32 id_;
  std::mutex mutex_;
  bexSmartPointer<IKIVIpcSession> session_;
};

}  // namespace ipctest
