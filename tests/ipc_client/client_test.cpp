// kivIpcClient against a scripted fake server on a Unix socket: handshake,
// refusals decoded from ERROR frames, heartbeats, batching, transactions,
// connection failures, and packets encoded straight into the write buffer.
#include "system/kiv_ipc_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "system/kiv_module.h"
#include "system/kiv_variant.h"
#include "system/kova_alert.h"
#include "system/template/bexSmartPointer.h"
#include "tests/ipc_client/fake_server.h"
#include "kovacore/packets.h"

using kiv::ipc::FrameKind;

namespace {

// The 5 second timeout bounds how long a broken handshake can hold up a test; tests change other
// fields on the returned copy.
kivIpcClientOptions FastOptions() {
  kivIpcClientOptions o;
  o.timeout_ms = 5000;
  return o;
}

// Turns an encoder that appends to a vector into an expression, so that a case table can hold an
// encoded frame. A lambda without captures converts to the function pointer.
std::vector<uint8> Frame(void (*encode)(std::vector<uint8>&)) {
  std::vector<uint8> out;
  encode(out);
  return out;
}

// An error with one nested cause. Described, it should read as the outer text with "(kovad code
// 7)", then "; cause: " and the inner text with "(kiv code 8)".
kivIpcError RefusedEndpoint() {
  kivIpcError e;
  e.error_class = 2;
  e.module = "kovad";
  e.code = 7;
  e.arguments = {"kova-nope"};
  e.text = "No endpoint 'kova-nope'";
  auto cause = std::make_shared<kivIpcError>();
  cause->error_class = 1;
  cause->module = "kiv";
  cause->code = 8;
  cause->arguments = {"endpoint"};
  cause->text = "Field 'endpoint' is malformed";
  e.cause = cause;
  return e;
}

// The peer thread alone fills endpoint and got, and the test reads them only after join(), so they
// need no lock.
TEST(IpcClient, HandshakeThenPacketsInOrder) {
  FakeServer server;
  std::string endpoint;
  std::vector<FakeFrame> got;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake(&endpoint));
    FakeFrame f;
    while (server.Read(f)) got.push_back(f);
  });
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str())) << client.GetError().Describe();
  ASSERT_TRUE(client.Open("kova-source")) << client.GetError().Describe();
  EXPECT_EQ(client.GetApiLevel(), 2u);
  EXPECT_EQ(client.GetAddress(), ("unix:" + server.path()).c_str());
  ASSERT_TRUE(kovaSendCreateContainer(client, "sys.cpu"));
  ASSERT_TRUE(kovaSendDeleteAttribute(client, "sys.cpu", "load"));
  ASSERT_TRUE(client.SendPacket(42, "xyz", 3));
  // Nothing has flushed the three small packets explicitly, yet the peer must receive them all.
  // Closing also ends the peer's read loop, so it has to come before join().
  client.Close();
  peer.join();
  EXPECT_EQ(endpoint, "kova-source");
  // The count is asserted first because the checks below index got directly.
  ASSERT_EQ(got.size(), 3u);
  kiv::ipc::Packet p;
  ASSERT_TRUE(kiv::ipc::DecodePacket(got[0].payload, p));
  EXPECT_EQ(p.number, 2u);
  kivString path;
  ASSERT_TRUE(kovaDecodePathPacket(p.data, path));
  EXPECT_EQ(path, "sys.cpu");
  ASSERT_TRUE(kiv::ipc::DecodePacket(got[1].payload, p));
  EXPECT_EQ(p.number, 3u);
  ASSERT_TRUE(kiv::ipc::DecodePacket(got[2].payload, p));
  EXPECT_EQ(p.number, 42u);
  EXPECT_EQ(std::string(p.data.begin(), p.data.end()), "xyz");
}

// The server answers HELLO with an ERROR frame and hangs up at once. The client must report that
// error, cause included, and not just a closed connection.
TEST(IpcClient, RefusalCarriesTheServersErrorWithItsCause) {
  FakeServer server;
  std::thread peer([&] {
    FakeFrame f;
    ASSERT_TRUE(server.Accept());
    ASSERT_TRUE(server.Expect(FrameKind::kHello, f));
    std::vector<uint8> out;
    kiv::ipc::EncodeError(out, RefusedEndpoint());
    server.Write(out);
    server.CloseConnection();
  });
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  // Clearing first makes sure that the last error read below was set by Open().
  kivClearLastError();
  EXPECT_FALSE(client.Open("kova-nope"));
  peer.join();
  EXPECT_FALSE(client.IsConnected());
  kivIpcError e = client.GetError();
  EXPECT_EQ(e.error_class, 2u);
  EXPECT_EQ(e.code, 7u);
  EXPECT_EQ(e.Describe(),
            "No endpoint 'kova-nope' (kovad code 7); cause: Field 'endpoint' is malformed (kiv "
            "code 8)");
  // The calling thread's last error is the same error.
  IKIVErrorMessage* last = nullptr;
  ASSERT_TRUE(kivGetLastError(&last));
  bexSmartPointer<IKIVErrorMessage> hold;
  // The smart pointer takes over the reference from kivGetLastError(), so no Release() is written
  // here.
  hold.AttachNew(last);
  kivString module;
  last->GetModule(module);
  EXPECT_EQ(module, "kovad");
  EXPECT_EQ(last->GetErrorCode(), 7u);
  // Later calls say the connection is gone, with the same reason.
  EXPECT_FALSE(kovaSendCreateContainer(client, "a"));
  EXPECT_EQ(client.GetError().code, 7u);
}

// The peer sends its packet only after it has decoded the PONG. Receiving that packet therefore
// also means that pong has been set.
TEST(IpcClient, AnswersPingWithPongAndDeliversPackets) {
  FakeServer server;
  uint64 pong = 0;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    std::vector<uint8> out;
    kiv::ipc::EncodePing(out, 0xfeedull);
    server.Write(out);
    FakeFrame f;
    ASSERT_TRUE(server.Expect(FrameKind::kPong, f));
    ASSERT_TRUE(kiv::ipc::DecodePing(f.payload, pong));
    out.clear();
    std::vector<uint8> data;
    kovaAppendPathPacket(data, "a.b");
    kiv::ipc::EncodePacket(out, 1, data.data(), data.size());
    server.Write(out);
    // The peer keeps the connection up until the client closes it; otherwise the zero-timeout
    // Receive() below could report kClosed.
    server.WaitForClose();
  });
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer"));
  uint32 number = 0;
  std::span<const uint8> data;
  // The PING is handled inside the client and not returned: the first result the caller sees is
  // the packet.
  ASSERT_EQ(client.Receive(5000, number, data), kivIpcReceiveStatus::kPacket)
      << client.GetError().Describe();
  EXPECT_EQ(pong, 0xfeedull);
  EXPECT_EQ(number, static_cast<uint32>(kovaViewerPacket::CreateContainer));
  kivString path;
  ASSERT_TRUE(kovaDecodePathPacket(data, path));
  EXPECT_EQ(path, "a.b");
  // A timeout of 0 polls: with nothing waiting, the result is kTimeout and the connection stays
  // open.
  EXPECT_EQ(client.Receive(0, number, data), kivIpcReceiveStatus::kTimeout);
  client.Close();
  peer.join();
}

TEST(IpcClient, SendsPingWhenIdlePastTheHeartbeat) {
  FakeServer server;
  bool pinged = false;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    FakeFrame f;
    pinged = server.Expect(FrameKind::kPing, f);
    uint64 token = 0;
    ASSERT_TRUE(kiv::ipc::DecodePing(f.payload, token));
    std::vector<uint8> out;
    kiv::ipc::EncodePong(out, token);
    server.Write(out);
    out.clear();
    // An empty packet is legal: no data pointer, length 0, and only its number to identify it.
    kiv::ipc::EncodePacket(out, 9, nullptr, 0);
    server.Write(out);
    server.WaitForClose();
  });
  kivIpcClientOptions o = FastOptions();
  // With 20 ms against a Receive() of 5000 ms, the PING is due long before the call could time
  // out.
  o.heartbeat_ms = 20;
  kivIpcClient client(o);
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer"));
  uint32 number = 0;
  std::span<const uint8> data;
  // The server only answers once it has seen the client's PING.
  ASSERT_EQ(client.Receive(5000, number, data), kivIpcReceiveStatus::kPacket);
  EXPECT_EQ(number, 9u);
  client.Close();
  peer.join();
  EXPECT_TRUE(pinged);
}

TEST(IpcClient, GivesUpWhenTheServerIsSilentPastTheIdleTimeout) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    server.WaitForClose();
  });
  kivIpcClientOptions o = FastOptions();
  // No heartbeats and a server that sends nothing leave the 50 ms idle timeout as the thing that
  // ends the Receive() below.
  o.heartbeat_ms = 0;
  o.idle_timeout_ms = 50;
  kivIpcClient client(o);
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer"));
  uint32 number = 0;
  std::span<const uint8> data;
  // With -1 the call itself has no time limit, so the silence has to surface as kClosed rather
  // than kTimeout.
  EXPECT_EQ(client.Receive(-1, number, data), kivIpcReceiveStatus::kClosed);
  kivIpcError e = client.GetError();
  // Code 33 is the outer error for a connection lost after the handshake; the cause tells why,
  // here with code 5.
  EXPECT_EQ(e.code, 33u);
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->code, 5u);
  // The peer is blocked until the connection ends, so the client must let go before join().
  client.Abort();
  peer.join();
}

TEST(IpcClient, BatchesPacketsUntilTheThresholdOrFlush) {
  FakeServer server;
  std::atomic<size_t> received{0};
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    FakeFrame f;
    while (server.Read(f)) {
      // Only PACKET frames are counted, so a heartbeat in between cannot upset the total.
      if (f.kind == static_cast<uint8>(FrameKind::kPacket)) ++received;
    }
  });
  kivIpcClientOptions o = FastOptions();
  o.flush_threshold_bytes = 4096;
  kivIpcClient client(o);
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-source"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(kovaSendCreateContainer(client, "c"));
  // Each packet takes 14 bytes: 5 of frame header, 4 of packet number, 4 of path length and 1 for
  // "c". Ten of them make 140.
  EXPECT_EQ(client.GetPendingBytes(), 10u * (5 + 4 + 4 + 1));  // held back, one buffer
  ASSERT_TRUE(client.Flush());
  EXPECT_EQ(client.GetPendingBytes(), 0u);
  // Past the threshold the buffer goes out by itself.
  std::string path(100, 'p');
  size_t sent = 10;
  // A packet with the 100-character path takes 113 bytes. The loop stops after 36 of them, at 4068
  // bytes, because one more would reach 4181; that one is sent below and crosses the threshold.
  while (client.GetPendingBytes() + 113 < 4096) {
    ASSERT_TRUE(kovaSendCreateContainer(client, path));
    ++sent;
  }
  ASSERT_TRUE(kovaSendCreateContainer(client, path));
  ++sent;
  // The buffer may empty a little after the send returns, so the test polls for it, for at most 20
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (client.GetPendingBytes() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(client.GetPendingBytes(), 0u);
  client.Close();
  peer.join();
  EXPECT_EQ(received.load(), sent);
}

TEST(IpcClient, RefusesPacketsAboveTheFrameLimitAndStaysConnected) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    server.WaitForClose();
  });
  kivIpcClientOptions o = FastOptions();
  // With a limit of 1024 the 2000-byte packet must be refused locally, while 100 bytes of the same
  // data still pass.
  o.max_frame_bytes = 1024;
  kivIpcClient client(o);
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-source"));
  std::vector<uint8> big(2000);
  EXPECT_FALSE(client.SendPacket(1, big.data(), static_cast<uint32>(big.size())));
  EXPECT_EQ(client.GetError().code, 4u);
  EXPECT_TRUE(client.IsConnected());
  // A refused packet must leave nothing behind in the write buffer; a partial frame would garble
  // whatever is sent next.
  EXPECT_EQ(client.GetPendingBytes(), 0u);
  EXPECT_TRUE(client.SendPacket(1, big.data(), 100));
  client.Close();
  peer.join();
}

// The peer answers the first transaction with a packet, a foreign reply and the real reply in a
// single write, and the second with an error. The client has to sort these out and stay connected.
TEST(IpcClient, TransactionRepliesErrorsAndPacketsMeanwhile) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    FakeFrame f;
    ASSERT_TRUE(server.Expect(FrameKind::kTransaction, f));
    kiv::ipc::Transaction t;
    ASSERT_TRUE(kiv::ipc::DecodeTransaction(f.payload, t));
    std::vector<uint8> out;
    kiv::ipc::EncodePacket(out, 5, "early", 5);
    kiv::ipc::EncodeReply(out, t.id + 100, "stale", 5);  // not ours: skipped
    // The id is copied from the decoded request, since that is how the client matches a reply to
    // its call.
    kiv::ipc::EncodeReply(out, t.id, "answer", 6);
    server.Write(out);
    ASSERT_TRUE(server.Expect(FrameKind::kTransaction, f));
    ASSERT_TRUE(kiv::ipc::DecodeTransaction(f.payload, t));
    out.clear();
    kivIpcError refused;
    refused.error_class = 1;
    refused.module = "kovad";
    refused.code = 9;
    kiv::ipc::EncodeTransactionError(out, t.id, refused);
    server.Write(out);
    server.WaitForClose();
  });
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-source"));
  std::vector<uint8> reply;
  ASSERT_TRUE(client.Transaction(7, 1, "q", 1, reply)) << client.GetError().Describe();
  EXPECT_EQ(std::string(reply.begin(), reply.end()), "answer");
  EXPECT_FALSE(client.Transaction(8, 1, "q", 1, reply));
  EXPECT_EQ(client.GetError().code, 9u);
  // A transaction error concerns one call only, unlike an ERROR frame, which ends the connection.
  EXPECT_TRUE(client.IsConnected());
  uint32 number = 0;
  std::span<const uint8> data;
  // The packet arrived while Transaction() was waiting and was set aside, so a zero timeout is
  // enough to fetch it.
  ASSERT_EQ(client.Receive(0, number, data), kivIpcReceiveStatus::kPacket);
  EXPECT_EQ(number, 5u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "early");
  client.Close();
  peer.join();
}

TEST(IpcClient, ProtocolViolationsByTheServerCloseWithTheirCode) {
  struct Case {
    const char* name;
    std::vector<uint8> bytes;
    uint32 cause_code;
  };
  // A frame starts with a 4-byte size, lowest byte first, which counts the kind byte and the
  // payload. Size 0 thus has no room even for the kind, and the short PACKET has one payload byte
  // where its number alone needs four.
  const Case cases[] = {
      {"frame above the limit", {0xff, 0xff, 0xff, 0x7f, 0x04}, 4},
      {"size 0", {0, 0, 0, 0}, 1},
      {"OK after activation", Frame([](auto& o) { kiv::ipc::EncodeOk(o); }), 2},
      {"unknown kind", {1, 0, 0, 0, 0x84}, 1},
      {"short PACKET", {2, 0, 0, 0, 0x04, 1}, 1},
      {"malformed ERROR", {2, 0, 0, 0, 0x83, 1}, 1},
  };
  // A violation ends the connection, so each case gets a fresh server and client.
  for (const Case& c : cases) {
    FakeServer server;
    std::thread peer([&] {
      ASSERT_TRUE(server.Handshake());
      server.Write(c.bytes);
      server.WaitForClose();
    });
    kivIpcClient client(FastOptions());
    ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
    ASSERT_TRUE(client.Open("kova-viewer"));
    uint32 number = 0;
    std::span<const uint8> data;
    EXPECT_EQ(client.Receive(5000, number, data), kivIpcReceiveStatus::kClosed) << c.name;
    kivIpcError e = client.GetError();
    // The outer code is the same in each case; only the cause tells the violations apart.
    EXPECT_EQ(e.code, 33u) << c.name;
    ASSERT_NE(e.cause, nullptr) << c.name;
    EXPECT_EQ(e.cause->code, c.cause_code) << c.name << ": " << e.Describe().c_str();
    client.Abort();
    peer.join();
  }
}

TEST(IpcClient, ServerClosingMidStreamIsReportedWithTheAddress) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    server.CloseConnection();
  });
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer"));
  // Joining first means the server's end is already closed when Receive() is called.
  peer.join();
  uint32 number = 0;
  std::span<const uint8> data;
  EXPECT_EQ(client.Receive(5000, number, data), kivIpcReceiveStatus::kClosed);
  kivString text = client.GetError().Describe();
  EXPECT_NE(text.str().find("Connection to unix:" + server.path() + " closed"), std::string::npos)
      << text.c_str();
}

// The first two cases fail in the system's connect and carry its reason; the others are turned
// down because of the address text itself.
TEST(IpcClient, ConnectionFailuresNameTheAddressAndTheReason) {
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  // The port in addr is still 0, so bind() picks a free one and getsockname() reads it back. The
  // socket never listens, and once it is closed a connect to that port is refused.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16 port = ntohs(addr.sin_port);
  ::close(s);
  std::string closed = "127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string address;
    std::string expect;
  };
  // 70000 is above the highest port, 65535; "[::1" lacks its closing bracket; and 200 characters
  // are more than a Unix socket address can hold.
  const Case cases[] = {
      {"/nonexistent/kova.sock", "Cannot connect to unix:/nonexistent/kova.sock: No such file or directory"},
      {closed, "Cannot connect to " + closed + ": Connection refused"},
      {"localhost:http", "Cannot connect to localhost:http: invalid port 'http'"},
      {"localhost:70000", "invalid port '70000'"},
      {"[::1", "malformed address"},
      {"unix:" + std::string(200, 'x'), "socket path too long"},
  };
  for (const Case& c : cases) {
    kivIpcClient client(FastOptions());
    EXPECT_FALSE(client.Connect(c.address.c_str())) << c.address;
    kivIpcError e = client.GetError();
    // Code 32 marks a connection that was never made, as opposed to 33 for one that was lost.
    EXPECT_EQ(e.code, 32u) << c.address;
    EXPECT_NE(e.Describe().str().find(c.expect), std::string::npos)
        << c.address << ": " << e.Describe().c_str();
    EXPECT_FALSE(client.IsConnected());
    // Sending on a client that failed to connect must return false too.
    EXPECT_FALSE(kovaSendCreateContainer(client, "x"));
  }
}

TEST(IpcClient, CallsOutOfOrderAreRefusedLocally) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Accept());
    FakeFrame f;
    ASSERT_TRUE(server.Expect(FrameKind::kHello, f));
    std::vector<uint8> out;
    kiv::ipc::EncodeWelcome(out, 2, 2, 3, 4);  // no level in common with 2..2
    server.Write(out);
    server.WaitForClose();
  });
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  // The socket is connected but no endpoint is open yet. The send is refused with code 2 without
  // harming the connection, since the peer still receives the HELLO that Open() sends next.
  EXPECT_FALSE(kovaSendCreateContainer(client, "x"));
  EXPECT_EQ(client.GetError().code, 2u);
  EXPECT_FALSE(client.Open("kova-source", 2, 2));
  kivIpcError e = client.GetError();
  ASSERT_NE(e.cause, nullptr);
  // The server offers levels 3 to 4 and the client accepts only 2, so Open() gives up with cause 3
  // and drops the connection.
  EXPECT_EQ(e.cause->code, 3u);
  EXPECT_FALSE(client.IsConnected());
  peer.join();
}

// ---- packet helpers ---------------------------------------------------------

template <typename T>
struct Held {
  // Holds one reference, filled in through &p by the create function and released on destruction;
  // null is skipped. It must not be copied, or the same reference would be released twice.
  T* p = nullptr;
  ~Held() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

TEST(IpcPackets, ClientEncodesSourcePacketsStraightIntoItsBuffer) {
  FakeServer server;
  std::vector<FakeFrame> got;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    FakeFrame f;
    while (server.Read(f)) got.push_back(f);
  });
  Held<IKIVVariant> value;
  ASSERT_TRUE(create_IKIVVariant(&value.p));
  value->SetInteger(-5);
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-source"));
  ASSERT_TRUE(kovaSendSetAttribute(client, "p", "n", value.p));
  // A null value is allowed: it travels as the same packet number 4 and is decoded as an empty
  // variant.
  ASSERT_TRUE(kovaSendSetAttribute(client, "p", "e", nullptr));
  ASSERT_TRUE(kovaSendDropContainer(client, "p"));
  ASSERT_TRUE(kovaSendDropAttribute(client, "p", "n"));
  ASSERT_TRUE(kovaSendDeleteContainer(client, "p"));
  // A null alert is refused and must put nothing on the wire, which is why five frames are
  // expected from six calls.
  EXPECT_FALSE(kovaSendRaiseAlert(client, nullptr));
  client.Close();
  peer.join();
  ASSERT_EQ(got.size(), 5u);
  // The numbers follow the order of the sends above: two set attributes, drop container, drop
  // attribute, delete container.
  const uint32 numbers[] = {4, 4, 6, 7, 1};
  for (size_t i = 0; i < got.size(); ++i) {
    kiv::ipc::Packet p;
    ASSERT_TRUE(kiv::ipc::DecodePacket(got[i].payload, p));
    EXPECT_EQ(p.number, numbers[i]) << i;
  }
  kiv::ipc::Packet p;
  ASSERT_TRUE(kiv::ipc::DecodePacket(got[0].payload, p));
  kivString path, name;
  Held<IKIVVariant> back;
  ASSERT_TRUE(create_IKIVVariant(&back.p));
  ASSERT_TRUE(kovaDecodeSetAttributePacket(p.data, path, name, back.p));
  int64 v = 0;
  ASSERT_TRUE(back->GetInteger(v));
  EXPECT_EQ(v, -5);
  ASSERT_TRUE(kiv::ipc::DecodePacket(got[1].payload, p));
  // The variant still holds -5 from the first packet, so decoding into it again also shows that
  // the old value is replaced.
  ASSERT_TRUE(kovaDecodeSetAttributePacket(p.data, path, name, back.p));
  EXPECT_EQ(back->GetType(), kivVariantEmpty);
}

}  // namespace

// RoundTrip() has to push the buffered packet out ahead of its PING, then wait past a foreign PONG
// for the one carrying its own token.
TEST(IpcClient, RoundTripWaitsForThePongOfItsOwnPingAndKeepsPackets) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    FakeFrame f;
    ASSERT_TRUE(server.Expect(FrameKind::kPacket, f));
    ASSERT_TRUE(server.Expect(FrameKind::kPing, f));  // after the packet, never before
    uint64 token = 0;
    ASSERT_TRUE(kiv::ipc::DecodePing(f.payload, token));
    std::vector<uint8> out;
    kiv::ipc::EncodePacket(out, 9, "kept", 4);
    kiv::ipc::EncodePong(out, token + 1000);  // not ours
    kiv::ipc::EncodePong(out, token);
    server.Write(out);
    server.WaitForClose();
  });
  kivIpcClient client(FastOptions());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-source"));
  ASSERT_TRUE(client.SendPacket(2, "x", 1));
  ASSERT_TRUE(client.RoundTrip()) << client.GetError().Describe().c_str();
  uint32 number = 0;
  std::span<const uint8> data;
  // The packet came in ahead of the PONGs and was kept during the wait, so it is available without
  // waiting again.
  ASSERT_EQ(client.Receive(0, number, data), kivIpcReceiveStatus::kPacket);
  EXPECT_EQ(number, 9u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "kept");
  client.Close();
  peer.join();
}
