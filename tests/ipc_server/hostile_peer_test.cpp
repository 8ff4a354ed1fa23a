// Peers that abuse the server: oversized or endless handshakes, floods of
// connections, guessed passwords, readers that never read, and sources
// that outrun their consumer. Each test waits for an outcome with a
// deadline; none relies on a window of time being short.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/ipc_server/server_fixture.h"

namespace ipctest {
namespace {

TEST_F(IpcServerTest, HandshakeFramesAreSmallUntilActivation) {
  // The 100 KiB packet below is more than six times this cap, so it gets through only because the
  // Activate frame ahead of it has lifted the cap.
  settings_.max_handshake_frame_bytes = 16 * 1024;
  StartServer();
  TraceCapture traces;
  // A long ident and password still fit.
  auto peer = Connect();
  // All four frames go out in one send without waiting for replies, so the server may already hold
  // the packet's bytes when it handles the activation; the larger limit has to apply from the very
  // next frame.
  ASSERT_TRUE(peer->Send(Concat({Hello("test"), Auth(1, std::string(2000, 'i'), std::string(4000, 'p')),
                                 Activate(2), Packet(1, std::string(100 * 1024, 'x'))})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  // Events read as connection index, kind, packet number, payload. Matching the prefix avoids
  // comparing the 100 KiB payload.
  EXPECT_TRUE(recorder_.WaitFor([](const auto& events) {
    for (const auto& e : events) {
      if (e.rfind("0:packet:1:", 0) == 0) return true;
    }
    return false;
  })) << "after activation a packet may be as large as the frame limit";

  // A 15 MB endpoint name is refused from its first four bytes, unread.
  auto big = Connect();
  // The 13 taken off is the size of the four fields written here: 4 + 1 + 4 + 4 bytes. Only 64 KiB
  // of the announced name follow, so a server that waited for the whole frame would not answer
  // with the error expected below.
  Bytes header = Writer().U32(15 * 1024 * 1024).U8(kHello).U32(0x3156494B).U32(15 * 1024 * 1024 - 13).out;
  ASSERT_TRUE(big->Send(Concat({header, Bytes(64 * 1024, 'e')})));
  WireError e = ExpectErrorFrame(*big);
  EXPECT_EQ(e.code, 4u);
  EXPECT_TRUE(big->WaitClosed());
  // A trace that quoted the 2000-byte ident, the 4000-byte password or the sent part of the name
  // in full would break this bound.
  for (const auto& line : traces.Lines()) EXPECT_LT(line.size(), 2000u) << line.substr(0, 200);
}

TEST_F(IpcServerTest, TricklingPeersAreCutAndOthersAreStillServed) {
  settings_.hello_timeout_ms = 300;
  settings_.activate_timeout_ms = 300;
  settings_.frame_timeout_ms = 300;
  StartServer();
  const Bytes hello = Hello("test");
  std::vector<std::unique_ptr<RawPeer>> tricklers;
  for (int i = 0; i < 10; ++i) tricklers.push_back(Connect(i % 2 ? "tcp" : "unix"));
  auto activated = Connect();
  ASSERT_TRUE(activated->Handshake("test"));
  // Before HELLO, between HELLO and ACTIVATE, and inside a frame after it:
  // one byte at a time, never finishing.
  auto slow_activate = Connect();
  ASSERT_TRUE(slow_activate->Send(hello));
  // Just a length prefix: the frame has begun but has no body yet, so the frame deadline is the
  // one under test for this peer.
  ASSERT_TRUE(activated->Send(Bytes{9, 0, 0, 0}));
  // The deadlines above are 300 ms each; 20 s is merely the point at which the test gives up, so a
  // slow machine does not fail it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t byte = 0;
  bool all_closed = false;
  while (!all_closed && std::chrono::steady_clock::now() < deadline) {
    all_closed = true;
    for (auto& t : tricklers) {
      // A failed Send is how a cut shows here. One peer that can still write keeps the loop going
      // for another round.
      if (t->Send(Bytes{hello[byte % hello.size()]})) all_closed = false;
    }
    all_closed = all_closed && !slow_activate->Send(Bytes{kActivate}) && !activated->Send(Bytes{kPing});
    ++byte;
    // Meanwhile a well-behaved peer is served at once.
    auto good = Connect();
    ASSERT_TRUE(good->Handshake("test"));
  }
  EXPECT_TRUE(all_closed) << "trickling peers survived";
  EXPECT_TRUE(slow_activate->WaitClosed());
  EXPECT_TRUE(activated->WaitClosed());
}

TEST_F(IpcServerTest, TooManyConnectionsFromOneAddressAreRefusedButTheLocalSocketStillWorks) {
  settings_.max_connections_per_address = 3;
  // Kept well above the number of connections made here, so that the total pending cap cannot be
  // what refuses the fourth one.
  settings_.max_pending_connections = 100;
  StartServer();
  TraceCapture traces;
  std::vector<std::unique_ptr<RawPeer>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(Connect("tcp"));
    ASSERT_TRUE(held.back()->Handshake("test"));
  }
  auto refused = Connect("tcp");
  WireError e = ExpectErrorFrame(*refused);
  EXPECT_EQ(e.error_class, 3u);
  EXPECT_EQ(e.code, 44u);
  ASSERT_EQ(e.args.size(), 1u);
  EXPECT_NE(e.args[0].find("max-connections-per-address"), std::string::npos) << e.args[0];
  EXPECT_TRUE(refused->WaitClosed());
  EXPECT_TRUE(traces.Has("WARNING: refusing the connection from tcp:127.0.0.1:"));
  auto local = Connect("unix");
  EXPECT_TRUE(local->Handshake("test"));
  // A closed connection frees its place.
  held.pop_back();
  // The server frees the place when it notices the close, not when the client closes. Connecting
  // before connection 2 is reported lost could still meet the full cap of three.
  ASSERT_TRUE(recorder_.WaitForCount("2:lost", 1));
  auto again = Connect("tcp");
  EXPECT_TRUE(again->Handshake("test"));
}

TEST_F(IpcServerTest, ConnectionsNotYetActivatedAreCappedPerTransport) {
  // The third TCP connection finds both caps spent. The reason must name the per-address one: the
  // newcomer is refused, and no older pending connection is cut to make room, as the later
  // handshake on a confirms.
  settings_.max_pending_connections = 2;
  settings_.max_pending_per_address = 2;
  StartServer();
  auto a = Connect("tcp");
  auto b = Connect("tcp");
  auto c = Connect("tcp");
  const WireError refused = ExpectErrorFrame(*c);
  EXPECT_EQ(refused.code, 44u);
  ASSERT_EQ(refused.args.size(), 1u);
  EXPECT_NE(refused.args[0].find("max-pending-per-address"), std::string::npos) << refused.args[0];
  auto local = Connect("unix");
  ASSERT_TRUE(local->Handshake("test"));
  ASSERT_TRUE(a->Handshake("test"));  // activated: no longer pending
  // With b still pending, d takes the second place, the one that a gave up by activating.
  auto d = Connect("tcp");
  EXPECT_TRUE(d->Handshake("test"));
}

// A login in back-off is answered at once, untried: ERROR kiv 47 with the
// wait in its arguments, and the connection closed.
WireError ExpectRefusedUntried(RawPeer& peer, const std::string& why) {
  WireError e = ExpectErrorFrame(peer);
  EXPECT_EQ(e.error_class, 3u);
  EXPECT_EQ(e.code, 47u);
  EXPECT_EQ(e.args.size(), 2u);
  // A fatal gtest assertion needs a function returning void, and this one returns the error. The
  // size is therefore checked again before indexing, so a short argument list fails the test
  // instead of reading past the end.
  if (e.args.size() == 2) {
    EXPECT_EQ(e.args[0], why);
    EXPECT_GT(std::stoll(e.args[1]), 0) << "no time to retry";
  }
  EXPECT_TRUE(peer.WaitClosed());
  return e;
}

TEST_F(IpcServerTest, AFailedLoginMakesTheNextAttemptBeRefusedAtOnceUntilItsWaitHasPassed) {
  settings_.login_backoff_ms = 400;
  settings_.login_backoff_max_ms = 5000;
  acceptor_.behaviour.refuse_auth = true;
  StartServer();
  auto first = Connect("tcp");
  ASSERT_TRUE(first->Send(Concat({Hello("test"), Auth(1, "site", "guess1")})));
  RawFrame f;
  ASSERT_TRUE(first->ReadNonPing(f));
  // Code 19 means the password was checked and refused; 47 means the login was turned away
  // untried. The back-off tests rest on telling these apart.
  EXPECT_EQ(ExpectErrorFrame(*first).code, 19u);

  auto second = Connect("tcp");
  ASSERT_TRUE(second->Send(Concat({Hello("test"), Auth(1, "site", "guess2")})));
  ASSERT_TRUE(second->ReadNonPing(f));
  const WireError e = ExpectRefusedUntried(*second, "too many failed logins");
  ASSERT_EQ(e.args.size(), 2u);
  // One failure costs at most the base wait of 400 ms, less whatever has passed since; doubling
  // starts with the second failure.
  EXPECT_LE(std::stoll(e.args[1]), 400);
  EXPECT_EQ(recorder_.CountPrefix("1:auth:"), 0u) << "a login in back-off was checked";

  // Once the wait has passed, the ident is tried again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  uint32 code = 0;
  // This ends in time only if attempts refused untried do not renew the wait. Polling about every
  // 20 ms against a 400 ms wait would otherwise keep the answer at 47 until the deadline.
  while (code != 19u && std::chrono::steady_clock::now() < deadline) {
    auto again = Connect("tcp");
    ASSERT_TRUE(again->Send(Concat({Hello("test"), Auth(1, "site", "guess3")})));
    ASSERT_TRUE(again->ReadNonPing(f));
    code = ExpectErrorFrame(*again).code;
    if (code != 19u) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(code, 19u);
  EXPECT_EQ(recorder_.Count("1:auth:1:site:guess2"), 0u);
}

TEST_F(IpcServerTest, AFailingIdentHoldsBackOnlyItsOwnLoginsFromTheAddress) {
  // Ten minutes, so the wait cannot run out during the test and let guess2 be checked
  // legitimately.
  settings_.login_backoff_ms = 600'000;
  settings_.login_backoff_max_ms = 600'000;
  acceptor_.behaviour.refuse_auth = true;
  StartServer();
  RawFrame welcome;
  auto broken = Connect("tcp");
  ASSERT_TRUE(broken->Send(Concat({Hello("test"), Auth(1, "broken", "guess1")})));
  ASSERT_TRUE(broken->ReadNonPing(welcome));
  EXPECT_EQ(ExpectErrorFrame(*broken).code, 19u);

  // The same ident again is refused untried; another ident from the same
  // address is checked.
  auto again = Connect("tcp");
  ASSERT_TRUE(again->Send(Concat({Hello("test"), Auth(1, "broken", "guess2")})));
  ASSERT_TRUE(again->ReadNonPing(welcome));
  ExpectRefusedUntried(*again, "too many failed logins");
  auto other = Connect("tcp");
  ASSERT_TRUE(other->Send(Concat({Hello("test"), Auth(1, "good", "secret")})));
  ASSERT_TRUE(other->ReadNonPing(welcome));
  // The acceptor refuses every login here, so even this ident gets 19. What matters is that it is
  // not 47, and that the recorder saw the attempt.
  EXPECT_EQ(ExpectErrorFrame(*other).code, 19u);
  EXPECT_EQ(recorder_.Count("2:auth:1:good:secret"), 1u);
  EXPECT_EQ(recorder_.Count("1:auth:1:broken:guess2"), 0u) << "the failing ident was not held back";
}

TEST_F(IpcServerTest, AClosedReadGateHoldsPacketsBackAndLosesNone) {
  // The server is handed a pointer to this local, so the gate is detached at the end of the test,
  // before it is destroyed.
  kivIpcReadGate gate;
  // The gate closes above 10 and opens again at 5. Adding 11 closes it, and removing 6 later
  // leaves exactly 5.
  gate.SetMarks(10, 5);
  StartServer();
  server_->SetReadGate("test", &gate);
  TraceCapture traces;
  kivDebugSetPatterns("kiv.ipc");
  gate.Add(11);  // the consumer is behind
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  // The burst must not be sent before the server has really stopped reading, or some packets could
  // arrive early and fail the check below. The pause shows only in the debug trace, hence the
  // pattern switched on above.
  const auto paused_by = std::chrono::steady_clock::now() + 10s;
  while (!traces.Has("paused") && std::chrono::steady_clock::now() < paused_by) std::this_thread::yield();
  kivDebugSetPatterns("");
  ASSERT_TRUE(traces.Has("paused"));
  constexpr int kPackets = 200;
  Bytes burst;
  for (int i = 0; i < kPackets; ++i) burst = Concat({burst, Packet(7, std::to_string(i))});
  ASSERT_TRUE(peer->Send(burst));
  // Proving that nothing arrives needs a fixed wait, but slowness can only delay a packet, so it
  // cannot cause a false failure here.
  EXPECT_FALSE(recorder_.WaitForCount("0:packet:7:0", 1, 200ms)) << "read through a closed gate";
  gate.Remove(6);
  ASSERT_TRUE(recorder_.WaitFor([&](const auto& events) {
    return std::count_if(events.begin(), events.end(),
                         [](const std::string& e) { return e.rfind("0:packet:7:", 0) == 0; }) == kPackets;
  }));
  // Payloads carry their index, so this shows that the last packet, 199, arrived once; the count
  // above covers the other 199.
  EXPECT_EQ(recorder_.Count("0:packet:7:" + std::to_string(kPackets - 1)), 1u);
  // Other endpoints never wait.
  server_->SetReadGate("test", nullptr);
}

TEST_F(IpcServerTest, OutputOfAllConnectionsIsBudgetedAndThePeerThatDrainedLeastIsCut) {
  settings_.send_soft_limit_bytes = 64ull * 1024 * 1024;
  settings_.send_hard_limit_bytes = 64ull * 1024 * 1024;
  // The per-connection limits are set to 64 MiB so that this shared 2 MiB budget, 128 chunks of 16
  // KiB, is spent long before them.
  settings_.send_total_limit_bytes = 2 * 1024 * 1024;
  StartServer();
  StalledAndReader peers = ConnectStalledAndReader();
  ASSERT_TRUE(peers.to_stalled.IsAttached() && peers.to_reader.IsAttached());
  std::unique_ptr<RawPeer>& stalled = peers.stalled;
  std::unique_ptr<RawPeer>& reader = peers.reader;
  bexSmartPointer<IKIVIpcSession>& to_stalled = peers.to_stalled;
  bexSmartPointer<IKIVIpcSession>& to_reader = peers.to_reader;
  const std::string chunk(16 * 1024, 'b');
  uint32 sent = 0;
  while (sent < 4096 && to_stalled->SendPacket(sent, chunk.data(), static_cast<uint32>(chunk.size()))) {
    ++sent;
    // Every 256 KiB the reader gets one byte and takes it at once, so it keeps draining while the
    // other connection's output piles up. That difference decides which of the two is cut.
    if (sent % 16 == 0) {
      ASSERT_TRUE(to_reader->SendPacket(sent, "r", 1));
      RawFrame f;
      ASSERT_TRUE(reader->ReadNonPing(f));
    }
  }
  EXPECT_LT(sent, 4096u) << "the non-reading peer was never cut";
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_EQ(recorder_.Count("1:lost"), 0u);
  EXPECT_TRUE(to_reader->SendPacket(1, "still", 5));
  // The cut peer's unread output is given back to the budget.
  ASSERT_TRUE(stalled->WaitClosed());
  EXPECT_TRUE(to_reader->SendPacket(2, chunk.data(), static_cast<uint32>(chunk.size())));
}

TEST_F(IpcServerTest, PeerThatAnswersPingsButNeverReadsIsCutBelowTheSoftLimit) {
  settings_.idle_timeout_ms = 300;
  settings_.heartbeat_ms = 100;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  // Enough to fill the socket buffers, far below the soft limit.
  const std::string chunk(64 * 1024, 'v');
  // At most 200 chunks of 64 KiB, 12.5 MiB in all; the loop stops sooner if the session refuses
  // one.
  for (int i = 0; i < 200 && session->SendPacket(i, chunk.data(), static_cast<uint32>(chunk.size())); ++i) {
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recorder_.Count("0:lost") == 0 && std::chrono::steady_clock::now() < deadline) {
    // Frames arrive about every 50 ms, well within the 300 ms idle timeout, so a server that
    // counted incoming frames alone as life would keep this peer. It has to be cut for the output
    // it leaves unread.
    ASSERT_TRUE(peer->Send(Concat({Ping(1), MakeFrame(kPong, Writer().U64(1).out)})));
    recorder_.WaitForCount("0:lost", 1, 50ms);
  }
  EXPECT_EQ(recorder_.Count("0:lost"), 1u);
}

}  // namespace
}  // namespace ipctest
