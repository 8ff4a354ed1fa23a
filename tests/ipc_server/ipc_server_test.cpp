// The IPC server driven by raw sockets: handshake and refusals, framing
// faults, packets and transactions, output from other threads, output
// limits, liveness and release.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "tests/ipc_server/test_support.h"

namespace ipctest {
namespace {

// Runs a server inside the test process and talks to it through raw sockets with hand-built
// frames. What the server passes on goes to a test acceptor and its handlers, which log strings
// such as "0:packet:4:hello" in a recorder, the leading number being the handler's index; tests
// compare that log with the frames read back. A test first fills in the settings and the
// acceptor's behaviour, then calls StartServer, connects, and may stop the server early to check
// its final events. The listener tests create their servers directly instead, because they expect
// some listeners to be refused.
constexpr const char* kLocalEndpoint = "org.example.test.kova";

// Gives each test a server with a run directory of its own and checks afterwards that no component
// outlived it. Tests must drop their own session and error references before the body ends, or the
// count in TearDown is off.
class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/kova-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    kivSetRunDirectory(run_dir_.c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    // One minute is far longer than a test should take, so heartbeats and idle cuts stay out of
    // the way. Tests about liveness set short values themselves.
    settings_.heartbeat_ms = 60'000;
    settings_.idle_timeout_ms = 60'000;
    kivClearLastError();
    // Taken after the last error is cleared, as in TearDown, so that an error object left from
    // earlier cannot tip the comparison.
    baseline_components_ = kivComponent::LiveCount();
  }

  void TearDown() override {
    // The order matters. The server goes first because it can still call the handlers; the
    // acceptor then drops its references to them, and only after that can the component count be
    // back at its starting value.
    StopServer();
    acceptor_.ReleaseHandlers();
    kiv::ipc::TEST_SetIpcSettings(nullptr);
    kivClearLastError();
    EXPECT_EQ(kivComponent::LiveCount(), baseline_components_) << "components survived the server";
    std::error_code ec;
    // The overload with an error code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::filesystem::remove_all(run_dir_, ec);
  }

  // Installs the settings before the server is created, so changes a test makes must come earlier.
  // A failed ASSERT in here returns from this helper only; the calling test carries on.
  void StartServer() {
    kiv::ipc::TEST_SetIpcSettings(&settings_);
    ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
    ASSERT_TRUE(server_->AttachAcceptor("kovad", &acceptor_));
    ASSERT_TRUE(server_->EnableLocalListener(kLocalEndpoint));
    // Port 0 lets the system choose a free port, so tests can run side by side. GetIpPort then
    // tells which one it became.
    ASSERT_TRUE(server_->EnableIpListener(0));
    ASSERT_NE(server_->GetIpPort(), 0);
  }

  // Can be called repeatedly: the pointer is cleared after the release, so TearDown does nothing
  // more when a test has already stopped the server.
  void StopServer() {
    if (server_ != nullptr) server_->Release();
    server_ = nullptr;
  }

  std::string SocketPath() { return run_dir_ + "/" + kLocalEndpoint + ".sock"; }

  // Takes "unix" for the local socket; any other value connects by TCP to 127.0.0.1. A failure is
  // recorded but does not end the test, and the result is then null.
  std::unique_ptr<RawPeer> Connect(const std::string& transport = "unix") {
    auto peer = transport == "unix" ? RawPeer::ConnectUnix(SocketPath())
                                    : RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
    EXPECT_NE(peer, nullptr);
    return peer;
  }

  // The handler opened for the n-th connection (0-based), once it exists.
  TestHandler* HandlerAt(size_t n) {
    // The predicate ignores the events and asks the acceptor. A wait that runs out is not reported
    // here: the list is read again and a missing handler gives nullptr. Connections that never
    // open an endpoint have no handler and take no index.
    recorder_.WaitFor([&](const auto&) { return acceptor_.Handlers().size() > n; });
    auto handlers = acceptor_.Handlers();
    return handlers.size() > n ? handlers[n] : nullptr;
  }

  std::string run_dir_;
  // Handed to the server code by address, so it has to be a member that lives until TearDown
  // withdraws it.
  kiv::ipc::IpcSettings settings_;
  Recorder recorder_;
  // Built from recorder_, so it must stay declared after it: members are constructed in this order
  // and destroyed in reverse.
  TestAcceptor acceptor_{recorder_};
  // Holds the one reference the fixture owns; it is given back by Release in StopServer and never
  // deleted directly.
  IKIVIpcServer* server_ = nullptr;
  uint64 baseline_components_ = 0;
};

// Reads the next frame, which must be ERROR, and decodes its error record.
WireError ExpectErrorFrame(RawPeer& peer) {
  // The checks are EXPECTs, so a wrong or malformed frame still returns an error record, perhaps
  // only partly filled. Callers compare its fields, which shows the mismatch once more.
  RawFrame f;
  WireError error;
  EXPECT_TRUE(peer.ReadNonPing(f));
  EXPECT_EQ(f.kind, kError);
  Reader r{f.payload};
  EXPECT_TRUE(ReadWireError(r, error));
  return error;
}

// ---- handshake -----------------------------------------------------------------

class IpcServerTransportTest : public IpcServerTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(IpcServerTransportTest, HandshakeThenPacketsAndPing) {
  StartServer();
  // The parameter is the transport's name. The same steps must give the same frames and events on
  // both, and only the peer's name differs.
  auto peer = Connect(GetParam());
  ASSERT_TRUE(peer->Send(Hello("test", 1, 5)));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kWelcome);
  Reader welcome{f.payload};
  EXPECT_EQ(welcome.U32(), 2u);  // encryption: as the listener is configured
  EXPECT_EQ(welcome.U32(), 2u);  // compression: none
  EXPECT_EQ(welcome.U32(), 2u);
  EXPECT_EQ(welcome.U32(), 2u);

  // The packet's data and the PING's number come back by different routes, the recorder and the
  // PONG, so both have to be checked.
  ASSERT_TRUE(peer->Send(Concat({Activate(2), Packet(4, "hello"), Ping(0x1122334455667788ull)})));
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kPong);
  EXPECT_EQ(Reader{f.payload}.U64(), 0x1122334455667788ull);
  ASSERT_TRUE(recorder_.WaitForCount("0:packet:4:hello", 1));
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"open:test", "0:activate:2", "0:packet:4:hello"}));

  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  kivString name;
  session->GetPeerName(name);
  // A TCP peer on the loopback address counts as local just like one on the Unix socket.
  EXPECT_TRUE(session->IsLocalPeer());
  if (GetParam() == "unix") {
    EXPECT_EQ(name.str(), "unix");
  } else {
    EXPECT_EQ(name.str().rfind("tcp:127.0.0.1:", 0), 0u) << name.str();
  }

  // Destroying the peer closes its socket. The handler must then report the loss, and the session
  // still held here must refuse further packets.
  peer.reset();  // the peer goes away: the handler is told once
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_FALSE(session->SendPacket(1, "x", 1));
}

INSTANTIATE_TEST_SUITE_P(Transports, IpcServerTransportTest, ::testing::Values("unix", "tcp"));

TEST_F(IpcServerTest, UnknownEndpointIsRefusedWithTheAcceptorsError) {
  StartServer();
  auto peer = Connect();
  // The HELLO itself is well formed, so the error has to come from the acceptor's lookup and not
  // from the protocol checks, which report the module "kiv".
  ASSERT_TRUE(peer->Send(Hello("kova-viewerX")));
  WireError e = ExpectErrorFrame(*peer);
  EXPECT_EQ(e.error_class, 2u);
  EXPECT_EQ(e.module, "kovad");
  EXPECT_EQ(e.code, 7u);
  EXPECT_EQ(e.args, std::vector<std::string>{"kova-viewerX"});
  EXPECT_EQ(e.text, "No endpoint named 'kova-viewerX'");
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(acceptor_.Handlers().empty());
}

// An IPv4 address of this machine that is not loopback, or empty.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // On failure no list has been allocated, so there is nothing to free on this path.
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  // Stops at the first match, so on a machine with several suitable addresses the interface order
  // decides.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, which must be tested before the family
    // is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

TEST_F(IpcServerTest, PeersOnOtherAddressesOpenOnlyRemoteEndpoints) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  // Must cover the non-loopback address, as the peers below connect to that one and not to
  // 127.0.0.1.
  settings_.listen_address = "0.0.0.0";
  StartServer();

  // "test" exists, but not for this peer: refused as if it did not.
  auto peer = RawPeer::ConnectTcp(address, server_->GetIpPort());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->Send(Hello("test")));
  WireError e = ExpectErrorFrame(*peer);
  EXPECT_EQ(e.error_class, 2u);
  EXPECT_EQ(e.module, "kovad");
  EXPECT_EQ(e.code, 7u);
  EXPECT_EQ(e.args, std::vector<std::string>{"test"});
  EXPECT_TRUE(peer->WaitClosed());
  // The refusal must not leave a handler behind. This is also why the next connection's handler is
  // found at index 0.
  EXPECT_TRUE(acceptor_.Handlers().empty());

  peer = RawPeer::ConnectTcp(address, server_->GetIpPort());
  ASSERT_TRUE(peer->Handshake("kova-uplink"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  // Server and client share a machine here, but the peer arrives from a non-loopback address, and
  // that is what decides.
  EXPECT_FALSE(session->IsLocalPeer());
  kivString name;
  session->GetPeerName(name);
  EXPECT_EQ(name.str().rfind("tcp:" + address + ":", 0), 0u) << name.str();
}

TEST_F(IpcServerTest, NoCommonApiLevelIsRefusedInsteadOfWelcome) {
  acceptor_.behaviour.api_min = 3;
  acceptor_.behaviour.api_max = 4;
  StartServer();
  auto peer = Connect();
  // The peer's highest level is 2 and the handler's lowest is 3. ExpectErrorFrame then requires
  // the first frame to be the ERROR, so a WELCOME in front of it would fail.
  ASSERT_TRUE(peer->Send(Hello("test", 1, 2)));
  WireError e = ExpectErrorFrame(*peer);
  EXPECT_EQ(e.module, "kiv");
  EXPECT_EQ(e.code, 3u);
  EXPECT_EQ(e.text, "No common API level");
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(recorder_.CountPrefix("0:activate"), 0u);
}

TEST_F(IpcServerTest, AuthenticationPassesIdentAndPassword) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Concat({Hello("test"), Auth(1, "site-a", "s3cret"), Activate(2)})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  // The ident and the password must arrive unchanged and in this order, and AUTH has to be handled
  // before ACTIVATE.
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"open:test", "0:auth:1:site-a:s3cret", "0:activate:2"}));
}

TEST_F(IpcServerTest, RefusedAuthenticationOrActivationSendsTheHandlersErrorAndCloses) {
  // Each pass starts a fresh server and allows one refusal. The frames sent are the same both
  // times, so only the point of refusal changes what comes back.
  for (bool refuse_auth : {true, false}) {
    SCOPED_TRACE(refuse_auth ? "auth" : "activate");
    acceptor_.behaviour.refuse_auth = refuse_auth;
    acceptor_.behaviour.refuse_activate = !refuse_auth;
    StartServer();
    auto peer = Connect();
    // Frames after the refused one are never handed to the handler.
    ASSERT_TRUE(peer->Send(Concat({Hello("test"), Auth(1, "who", "pw"), Activate(2), Packet(1, "late")})));
    RawFrame f;
    ASSERT_TRUE(peer->ReadNonPing(f));
    EXPECT_EQ(f.kind, kWelcome);
    // When ACTIVATE is the refused step, AUTH has succeeded before it and its OK must be read
    // first.
    if (!refuse_auth) {
      ASSERT_TRUE(peer->ReadNonPing(f));
      EXPECT_EQ(f.kind, kOk);
    }
    WireError e = ExpectErrorFrame(*peer);
    EXPECT_EQ(e.error_class, 4u);
    EXPECT_EQ(e.module, "kovad");
    EXPECT_EQ(e.code, refuse_auth ? 19u : 15u);
    EXPECT_TRUE(peer->WaitClosed());
    // Release comes before the negative checks, so the counts of zero are final and do not depend
    // on how fast the server works.
    StopServer();
    EXPECT_EQ(recorder_.CountPrefix("0:activate"), refuse_auth ? 0u : 1u);
    EXPECT_EQ(recorder_.CountPrefix("0:packet"), 0u);
    EXPECT_EQ(recorder_.Count("0:lost"), 0u);  // never activated
    // Handler numbers must start at 0 again for the next pass, and old events must not be counted
    // twice.
    acceptor_.ReleaseHandlers();
    recorder_.Clear();
  }
}

// ---- protocol faults ----------------------------------------------------------------

struct FaultCase {
  const char* name;
  Bytes bytes;
  // Only the code differs between the cases; the error class 2 and the module "kiv" are the same
  // for each and are checked in the loop.
  uint32 code;
  size_t frames_before_error;  // WELCOME, OK ... answered first
};

TEST_F(IpcServerTest, ProtocolFaultsAreRefusedAndClose) {
  settings_.max_frame_bytes = 64 * 1024;
  StartServer();
  // A header without a body, announcing 65537 bytes against a limit of 65536. The length field
  // does not count itself, only the kind and the payload after it.
  Bytes oversized = Writer().U32(64 * 1024 + 1).U8(kPacket).out;
  const FaultCase cases[] = {
      {"packet before ACTIVATE", Concat({Hello("test"), Packet(1, "x")}), 2, 1},
      {"transaction before HELLO", Transaction(1, 1, "x"), 2, 0},
      {"second HELLO", Concat({Hello("test"), Hello("test")}), 2, 1},
      {"AUTH after ACTIVATE", Concat({Hello("test"), Activate(2), Auth(1, "a", "b")}), 2, 2},
      {"ACTIVATE twice", Concat({Hello("test"), Activate(2), Activate(2)}), 2, 2},
      {"a server-only frame", Concat({Hello("test"), MakeFrame(kOk, {})}), 2, 1},
      {"zero-size frame", Concat({Hello("test"), Writer().U32(0).out}), 4, 1},
      {"frame above the limit", oversized, 4, 0},
      {"bad magic", Hello("test", 2, 2, 0x12345678), 1, 0},
      {"truncated HELLO", MakeFrame(kHello, Writer().U32(0x3156494B).U32(50).out), 1, 0},
      {"unknown kind", MakeFrame(0x42, {}), 1, 0},
      {"ACTIVATE at a level outside both ranges", Concat({Hello("test"), Activate(7)}), 3, 1},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Connect();
    // The extra packet shows that nothing behind a fault is handled, even when it was already in
    // the same write.
    ASSERT_TRUE(peer->Send(Concat({c.bytes, Packet(99, "after")})));
    RawFrame f;
    // Answers to the valid frames in front come first. In the "ACTIVATE twice" case these are the
    // WELCOME and one OK, so the ERROR is the third frame.
    for (size_t i = 0; i < c.frames_before_error; ++i) {
      ASSERT_TRUE(peer->ReadNonPing(f));
      EXPECT_NE(f.kind, kError);
    }
    WireError e = ExpectErrorFrame(*peer);
    EXPECT_EQ(e.error_class, 2u);
    EXPECT_EQ(e.module, "kiv");
    EXPECT_EQ(e.code, c.code);
    EXPECT_FALSE(e.text.empty());
    EXPECT_TRUE(peer->WaitClosed());
  }
  // Handler 0 belongs to the first case, the one that sends a packet before ACTIVATE.
  EXPECT_EQ(recorder_.CountPrefix("0:packet"), 0u);
  // The connection that activated is told it was lost, once.
  ASSERT_TRUE(recorder_.WaitFor([](const auto& events) {
    return std::count_if(events.begin(), events.end(), [](const std::string& e) {
             return e.ends_with(":lost");
           }) == 2;
  }));
}

// ---- framing ---------------------------------------------------------------------------

TEST_F(IpcServerTest, FramesSplitIntoSmallWritesAreHandledOnceEach) {
  StartServer();
  // Pieces of 1 and 2 bytes cut through the four-byte length itself; with 5 the first write ends
  // exactly behind the length and the kind.
  for (size_t piece : {1, 2, 5}) {
    SCOPED_TRACE(piece);
    const size_t first = acceptor_.Handlers().size();
    auto peer = Connect();
    const Bytes all = Concat({Hello("test"), Activate(2), Packet(1, "one"), Packet(2, ""), Packet(3, "three")});
    ASSERT_TRUE(peer->SendInPieces(all, piece));
    const std::string prefix = std::to_string(first) + ":packet:";
    // Packet 3 is the last frame, so once it is logged the two before it must be there already and
    // can be counted without another wait.
    ASSERT_TRUE(recorder_.WaitForCount(prefix + "3:three", 1));
    EXPECT_EQ(recorder_.Count(prefix + "1:one"), 1u);
    // A packet without data is still an event of its own, logged with nothing after the last
    // colon.
    EXPECT_EQ(recorder_.Count(prefix + "2:"), 1u);
    EXPECT_EQ(recorder_.CountPrefix(prefix), 3u);
  }
}

TEST_F(IpcServerTest, ManyFramesInOneWriteAreHandledInOrder) {
  StartServer();
  auto peer = Connect();
  Bytes all = Concat({Hello("test"), Activate(2)});
  constexpr uint32 kCount = 5000;
  for (uint32 i = 0; i < kCount; ++i) {
    Bytes p = Packet(i, std::to_string(i));
    all.insert(all.end(), p.begin(), p.end());
  }
  // The frames go out in one call, so a single read on the server will usually hold many of them
  // and end somewhere inside one.
  ASSERT_TRUE(peer->Send(all));
  ASSERT_TRUE(recorder_.WaitForCount("0:packet:" + std::to_string(kCount - 1) + ":" + std::to_string(kCount - 1), 1));
  std::vector<std::string> events = recorder_.Events();
  // The sum is 5002: open, activate and the packets. A frame handled twice would show here before
  // the order is compared.
  ASSERT_EQ(events.size(), kCount + 2);
  for (uint32 i = 0; i < kCount; ++i) {
    // ASSERT rather than EXPECT, so that one shift in the order is reported once and not thousands
    // of times.
    ASSERT_EQ(events[i + 2], "0:packet:" + std::to_string(i) + ":" + std::to_string(i));
  }
}

TEST_F(IpcServerTest, HandlerExceptionsAreCaughtAndTheConnectionGoesOn) {
  acceptor_.behaviour.throw_on_packet = true;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  Bytes burst;
  for (int i = 0; i < 50; ++i) {
    Bytes p = Packet(static_cast<uint32>(i), "x");
    burst.insert(burst.end(), p.begin(), p.end());
  }
  // The PONG can arrive only if the connection survived the exceptions. As it answers the last
  // frame, the count of 50 can be checked without waiting.
  ASSERT_TRUE(peer->Send(Concat({burst, Ping(5)})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kPong);
  EXPECT_EQ(recorder_.CountPrefix("0:packet:"), 50u);
}

// ---- transactions ---------------------------------------------------------------------

TEST_F(IpcServerTest, TransactionsAreAnsweredByReplyOrTransactionError) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  Bytes request = Writer().Str("ping").out;
  // The body is itself encoded as a string field, and the reply is decoded the same way, so "ping"
  // comes back as "re:ping".
  const std::string body(request.begin(), request.end());
  // Sent together without waiting for answers. The replies must come in the order of the requests,
  // with the PONG last.
  ASSERT_TRUE(peer->Send(Concat({Transaction(41, 3, body), Transaction(42, 9, body), Ping(1)})));

  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kReply);
  Reader reply{f.payload};
  EXPECT_EQ(reply.U32(), 41u);
  EXPECT_EQ(reply.Str(), "re:ping");

  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kTransactionError);
  Reader r{f.payload};
  EXPECT_EQ(r.U32(), 42u);
  WireError e;
  // The request number has been read off already, so the reader stands at the start of the error
  // record.
  ASSERT_TRUE(ReadWireError(r, e));
  EXPECT_EQ(e.error_class, 1u);
  EXPECT_EQ(e.module, "kovad");
  EXPECT_EQ(e.code, 9u);
  EXPECT_EQ(e.text, "The source endpoint takes no transactions");

  ASSERT_TRUE(peer->ReadNonPing(f));  // the connection stays open
  EXPECT_EQ(f.kind, kPong);
}

// ---- output ---------------------------------------------------------------------------------

TEST_F(IpcServerTest, PacketsSentDuringActivateFollowTheOk) {
  // The handler sends these packets while its activation is still running, before the server can
  // know whether it will succeed. A client must nevertheless see the OK first.
  acceptor_.behaviour.send_during_activate = 3;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Concat({Hello("test"), Activate(2)})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  for (uint32 i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer->ReadNonPing(f));
    ASSERT_EQ(f.kind, kPacket);
    Reader r{f.payload};
    // The early packets are numbered from 1000, so the second must be 1001 with the data "early1".
    EXPECT_EQ(r.U32(), 1000 + i);
    EXPECT_EQ(r.Rest(), "early" + std::to_string(i));
  }
}

TEST_F(IpcServerTest, SendPacketFromOtherThreadsArrivesInOrderAndIntact) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  ASSERT_TRUE(session.IsAttached());

  constexpr uint32 kCount = 20000;
  // Sends from a thread that is not the server's own while this one reads. Reading at the same
  // time keeps the backlog small, so that the send limits do not come into play.
  std::thread sender([&] {
    for (uint32 i = 0; i < kCount; ++i) {
      const std::string data = "value-" + std::to_string(i);
      ASSERT_TRUE(session->SendPacket(i, data.data(), static_cast<uint32>(data.size())));
    }
  });
  for (uint32 i = 0; i < kCount; ++i) {
    RawFrame f;
    ASSERT_TRUE(peer->ReadNonPing(f)) << i;
    ASSERT_EQ(f.kind, kPacket);
    Reader r{f.payload};
    ASSERT_EQ(r.U32(), i);
    // The number and the data both derive from i, so a packet pieced together from two others
    // would not match.
    ASSERT_EQ(r.Rest(), "value-" + std::to_string(i));
  }
  sender.join();
}

TEST_F(IpcServerTest, DisconnectClosesAfterWhatWasQueued) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  for (uint32 i = 0; i < 3; ++i) ASSERT_TRUE(session->SendPacket(i, "bye", 3));
  // Called straight after the sends, when the packets may still be queued. The peer must get the
  // three of them before the connection closes.
  session->Disconnect();
  for (uint32 i = 0; i < 3; ++i) {
    RawFrame f;
    ASSERT_TRUE(peer->ReadNonPing(f));
    ASSERT_EQ(f.kind, kPacket);
    EXPECT_EQ(Reader{f.payload}.U32(), i);
  }
  EXPECT_TRUE(peer->WaitClosed());
  // The handler is told of the loss even though its own side asked for the disconnect. Releasing
  // the server afterwards must not report it again.
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_FALSE(session->SendPacket(9, "late", 4));
  StopServer();
  EXPECT_EQ(recorder_.Count("0:lost"), 1u);
}

// Trace lines written while a test runs.
class TraceCapture {
 public:
  // There is one observer slot and it gets the address of this object. The destructor empties it
  // without restoring an earlier one, so two captures must not overlap in time.
  TraceCapture() {
    kivDebugSetStderr(false);
    TEST_kivDebugSetObserver(&TraceCapture::Observe, this);
  }
  ~TraceCapture() {
    TEST_kivDebugSetObserver(nullptr, nullptr);
    kivDebugSetStderr(true);
  }
  // Returns a copy made under the lock, so callers can go through the lines while server threads
  // keep adding more.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Each call takes a fresh copy, so it suits polling for a line that is yet to come.
  bool Has(const std::string& part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  // Runs on whichever thread writes the trace line, hence the lock. The text is copied into a
  // string, as the pointer is only an argument of this call.
  static void Observe(void* user, uint32, const char* line) {
    auto* self = static_cast<TraceCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(IpcServerTest, PeerThatStopsReadingIsCutOffAtTheHardLimitWhileOthersGoOn) {
  // The limits are small enough to be reached quickly: 256 KiB is 64 chunks of 4 KiB, on top of
  // what the socket buffers take up. The long idle timeout keeps that rule from cutting the peer
  // first.
  settings_.send_soft_limit_bytes = 128 * 1024;
  settings_.send_hard_limit_bytes = 256 * 1024;
  settings_.idle_timeout_ms = 60'000;
  StartServer();
  TraceCapture traces;
  auto stalled = Connect("tcp");
  ASSERT_TRUE(stalled->Handshake("test"));
  auto reader = Connect("tcp");
  ASSERT_TRUE(reader->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> to_stalled;
  to_stalled.AttachNew(HandlerAt(0)->Session());
  bexSmartPointer<IKIVIpcSession> to_reader;
  to_reader.AttachNew(HandlerAt(1)->Session());

  const std::string chunk(4096, 'z');
  constexpr uint32 kToReader = 2000;
  std::atomic<bool> refused{false};
  std::atomic<uint32> received{0};
  std::thread worker([&] {
    // One worker feeding both, as the daemon's fan-out does; the reading
    // peer is kept a few packets behind, well inside its limits.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    uint32 n = 0;
    // Goes on until the stalled peer has been refused and the reader has had its 2000 packets. The
    // deadline keeps join below from waiting forever if either fails to happen.
    while (std::chrono::steady_clock::now() < deadline && (!refused || n < kToReader)) {
      if (!refused && !to_stalled->SendPacket(n, chunk.data(), static_cast<uint32>(chunk.size()))) refused = true;
      // At most 16 packets of 4 KiB, or 64 KiB, are under way to the reader, half its soft limit.
      // n is raised right after each send, so received cannot be ahead of it here and the unsigned
      // difference does not wrap.
      if (n < kToReader && n - received < 16) {
        EXPECT_TRUE(to_reader->SendPacket(n, chunk.data(), static_cast<uint32>(chunk.size())));
        ++n;
      }
      std::this_thread::yield();
    }
  });
  for (uint32 i = 0; i < kToReader; ++i) {
    RawFrame f;
    ASSERT_TRUE(reader->ReadNonPing(f)) << "the reading peer stalled after " << i;
    ASSERT_EQ(f.kind, kPacket);
    ASSERT_EQ(Reader{f.payload}.U32(), i);
    // Lets the worker send more. It is a count, not the last number: after packet 0 it is 1.
    received = i + 1;
  }
  worker.join();
  EXPECT_TRUE(refused);
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_EQ(recorder_.Count("1:lost"), 0u);
  // Once cut off, the session must go on refusing packets, even one small enough to fit.
  EXPECT_FALSE(to_stalled->SendPacket(1, "x", 1));
  EXPECT_TRUE(traces.Has("WARNING: disconnecting tcp:127.0.0.1:")) << "no warning naming the peer";
  StopServer();
  EXPECT_EQ(recorder_.Count("0:lost"), 1u);
  // The release is what ends the reader's connection, so its loss appears only now, while the
  // stalled peer's count stays at one.
  EXPECT_EQ(recorder_.Count("1:lost"), 1u);
}

TEST_F(IpcServerTest, PeerThatDrainsNothingAboveTheSoftLimitIsCutOffAfterTheIdleTimeout) {
  settings_.send_soft_limit_bytes = 64 * 1024;
  // 1 GiB is out of reach here, so the hard limit cannot be the cause of the cut.
  settings_.send_hard_limit_bytes = 1024ull * 1024 * 1024;
  settings_.idle_timeout_ms = 500;
  StartServer();
  TraceCapture traces;
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  // Far more than the socket buffers hold, far less than the hard limit.
  const std::string chunk(4096, 'q');
  // 1024 packets of 4 KiB make 4 MiB. Every one must be accepted: going above the soft limit does
  // not refuse a packet by itself, it takes 500 ms without progress as well.
  for (uint32 i = 0; i < 1024; ++i) ASSERT_TRUE(session->SendPacket(i, chunk.data(), 4096));
  // The peer keeps talking (so it is not idle) but never reads.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recorder_.Count("0:lost") == 0 && std::chrono::steady_clock::now() < deadline) {
    // The PING counts as incoming traffic, which keeps the plain idle rule from striking. The two
    // trace checks at the end confirm which rule closed the connection.
    ASSERT_TRUE(peer->Send(Ping(1)));
    recorder_.WaitForCount("0:lost", 1, 100ms);
  }
  EXPECT_EQ(recorder_.Count("0:lost"), 1u);
  EXPECT_FALSE(session->SendPacket(1, "x", 1));
  EXPECT_TRUE(traces.Has("soft limit")) << "stalled for another reason";
  EXPECT_FALSE(traces.Has("sent nothing"));
}

TEST_F(IpcServerTest, PacketLargerThanTheFrameLimitClosesTheConnectionAfterWhatWasQueued) {
  settings_.max_frame_bytes = 64 * 1024;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  // 65531 bytes of data, 4 for the number and 1 for the kind are 65536, the limit. The next string
  // has one byte more and makes 65537.
  const std::string fits(64 * 1024 - 5, 'f');  // kind, number and data make exactly the limit
  const std::string too_big(64 * 1024 - 4, 'b');
  EXPECT_TRUE(session->SendPacket(1, fits.data(), static_cast<uint32>(fits.size())));
  EXPECT_FALSE(session->SendPacket(2, too_big.data(), static_cast<uint32>(too_big.size())));
  // Tiny, but refused all the same, because the oversized packet before it has already started the
  // closing of the connection.
  EXPECT_FALSE(session->SendPacket(3, "x", 1));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kPacket);
  // The payload holds the number and the data. The kind has been split off by the reader, so it is
  // not counted.
  EXPECT_EQ(f.payload.size(), 4 + fits.size());
  WireError e = ExpectErrorFrame(*peer);
  EXPECT_EQ(e.module, "kiv");
  EXPECT_EQ(e.code, 4u);
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(recorder_.WaitForCount("0:lost", 1));
}

// ---- liveness ----------------------------------------------------------------------------------

TEST_F(IpcServerTest, SilentPeerGetsHeartbeatsThenIsClosedAtTheIdleTimeout) {
  settings_.heartbeat_ms = 50;
  settings_.idle_timeout_ms = 400;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Concat({Hello("test"), Activate(2)})));
  RawFrame f;
  // ReadFrame is used instead of ReadNonPing, which would answer the PINGs and so keep this peer
  // alive.
  ASSERT_TRUE(peer->ReadFrame(f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(peer->ReadFrame(f));
  EXPECT_EQ(f.kind, kOk);
  // Never answering: PINGs come, then the ERROR, then the end.
  uint32 pings = 0;
  while (peer->ReadFrame(f) && f.kind == kPing) ++pings;
  // About eight heartbeats fit into 400 ms, but only one is required, so that a slow machine does
  // not fail the test.
  EXPECT_GE(pings, 1u);
  // f still holds the frame that ended the loop, so this also fails if the connection closed
  // without an ERROR.
  ASSERT_EQ(f.kind, kError);
  Reader r{f.payload};
  WireError e;
  ASSERT_TRUE(ReadWireError(r, e));
  EXPECT_EQ(e.module, "kiv");
  EXPECT_EQ(e.code, 5u);
  EXPECT_TRUE(peer->WaitClosed());
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
}

TEST_F(IpcServerTest, PeerThatKeepsTalkingIsNotIdle) {
  settings_.heartbeat_ms = 50;
  settings_.idle_timeout_ms = 300;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  // One second is more than three idle timeouts of 300 ms, so a peer counted as idle would be cut
  // well within the loop.
  const auto until = std::chrono::steady_clock::now() + 1s;
  RawFrame f;
  while (std::chrono::steady_clock::now() < until) {
    // ReadNonPing answers every PING; the PONGs keep the connection alive.
    ASSERT_FALSE(peer->ReadNonPing(f, 100ms) && f.kind == kError);
  }
  EXPECT_EQ(recorder_.Count("0:lost"), 0u);
}

// ---- release -----------------------------------------------------------------------------------

TEST_F(IpcServerTest, ReleaseTellsEveryActivatedHandlerOnceAndRemovesTheSocket) {
  StartServer();
  std::vector<std::unique_ptr<RawPeer>> active;
  for (int i = 0; i < 3; ++i) {
    active.push_back(Connect(i % 2 ? "tcp" : "unix"));
    ASSERT_TRUE(active.back()->Handshake("test"));
  }
  auto silent = Connect();  // mid-handshake: connected, nothing said
  auto welcomed = Connect();
  ASSERT_TRUE(welcomed->Send(Hello("test")));
  RawFrame f;
  // Reading the WELCOME makes sure that handler 3 has been opened before the server stops. It was
  // never activated, so it must not be told of a loss.
  ASSERT_TRUE(welcomed->ReadNonPing(f));
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));

  StopServer();
  // There is no waiting here: the losses must have been reported by the time Release returns.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(recorder_.Count(std::to_string(i) + ":lost"), 1u) << i;
  EXPECT_EQ(recorder_.Count("3:lost"), 0u);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  for (auto& p : active) EXPECT_TRUE(p->WaitClosed());
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(welcomed->WaitClosed());
  // The handlers are held by the acceptor only: the server let go of them.
  for (TestHandler* h : acceptor_.Handlers()) {
    // AddRef raises the count to 2 and Release returns what is left. A result of 1 means that the
    // acceptor's reference is the last one.
    h->AddRef();
    EXPECT_EQ(h->Release(), 1u);
  }
}

TEST_F(IpcServerTest, ReleaseWhileTrafficFlows) {
  StartServer();
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(Connect(i % 2 ? "tcp" : "unix"));
    ASSERT_TRUE(peers.back()->Handshake("test"));
  }
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i) {
    bexSmartPointer<IKIVIpcSession> s;
    s.AttachNew(HandlerAt(static_cast<size_t>(i))->Session());
    // Detach hands the reference over to the thread, which releases it when it is done. The
    // session can thus be used while the server is being released and after it.
    IKIVIpcSession* session = s.Detach();
    writers.emplace_back([session, &stop] {
      // Ends when SendPacket reports that the connection is gone, or at the latest when stop is
      // set.
      while (!stop && session->SendPacket(1, "data", 4)) {
      }
      session->Release();
    });
  }
  for (auto& p : peers) ASSERT_TRUE(p->Send(Packet(2, "in")));
  // The writers are told to stop only after this call, so the release has to cope with sends still
  // coming in from four threads.
  StopServer();
  stop = true;
  for (auto& w : writers) w.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recorder_.Count(std::to_string(i) + ":lost"), 1u);
}

// ---- listeners ----------------------------------------------------------------------------------

TEST_F(IpcServerTest, LocalListenerReplacesOnlyAStaleSocket) {
  kiv::ipc::TEST_SetIpcSettings(&settings_);
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  const std::string path = run_dir_ + "/busy.sock";

  // A regular file at the path is left alone.
  { std::ofstream(path) << "keep me"; }
  // The path is taken by something that is not a socket, so the listener must fail without
  // deleting the file. Its content is read back below to prove it.
  EXPECT_FALSE(server_->EnableLocalListener("busy"));
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  EXPECT_EQ(error->GetErrorCode(), 34u);
  std::ifstream kept(path);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
  std::filesystem::remove(path);

  // A live server's socket is left alone too; a stale one is replaced.
  IKIVIpcServer* other = nullptr;
  ASSERT_TRUE(kivCreateIpcServer("other", &other));
  ASSERT_TRUE(other->EnableLocalListener("busy"));
  // Another server is listening on this very path, so taking it over would cut that server off
  // from its clients.
  EXPECT_FALSE(server_->EnableLocalListener("busy"));
  other->Release();
  // The owner removes its socket on release, which leaves the path free for the stale one made
  // below.
  EXPECT_FALSE(std::filesystem::exists(path));

  // A socket file nobody listens on: bound, never listened, closed.
  {
    // bind creates the socket file and close does not remove it, so the path then looks as it
    // would after a process that ended without cleaning up.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies the terminating zero as well. The path has about 30 characters and fits into the
    // fixed array of sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path));
  EXPECT_TRUE(server_->EnableLocalListener("busy"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The owner and the group may read and write, and others get nothing, because on a Unix socket
  // write permission decides who may connect.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A successful connection shows that the file is the new listener's and no longer the dead one.
  EXPECT_NE(RawPeer::ConnectUnix(path), nullptr);
}

TEST_F(IpcServerTest, BadEndpointNamesAndTlsFilesAreRefused) {
  // Neither file exists in the fresh run directory. The local listener's checks below must still
  // report their own error and not this one.
  settings_.tls_certificate = run_dir_ + "/missing-cert.pem";
  settings_.tls_private_key = run_dir_ + "/missing-key.pem";
  kiv::ipc::TEST_SetIpcSettings(&settings_);
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  // The name becomes part of a file path, so a slash or two dots in a row could lead out of the
  // run directory; "x..y" is refused by the same rule.
  for (const char* name : {"a/b", "..", "x..y", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(server_->EnableLocalListener(name));
    bexSmartPointer<IKIVErrorMessage> error;
    ASSERT_TRUE(kivGetLastError(&error));
    EXPECT_EQ(error->GetErrorCode(), 35u);
  }
  // Port 0 would be acceptable by itself, so the refusal comes from the TLS files. The listener
  // must not start without them.
  EXPECT_FALSE(server_->EnableIpListener(0));
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  EXPECT_EQ(error->GetErrorCode(), 36u);
  kivString arg;
  ASSERT_TRUE(error->GetArgument(0, arg));
  // The first argument has to name the file that could not be used, so that the operator can find
  // it.
  EXPECT_NE(arg.str().find("missing-cert.pem"), std::string::npos);
}

}  // namespace
}  // namespace ipctest
