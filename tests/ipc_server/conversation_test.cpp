// The conversation over raw sockets: handshake and refusals, the remote-peer
// rule, protocol faults, framing, transactions, which I/O thread handles a
// connection, and how much input came with a frame.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "kiv/ipc/frame.h"
#include "tests/ipc_server/server_fixture.h"
#include "tests/support/addresses.h"

namespace ipctest {
namespace {

// ---- handshake -----------------------------------------------------------------

class IpcServerTransportTest : public IpcServerTest, public ::testing::WithParamInterface<std::string> {};

// Runs the whole life of one connection over each transport: negotiation, activation, traffic, and
// the loss of the peer.
TEST_P(IpcServerTransportTest, HandshakeThenPacketsAndPing) {
  StartServer();
  auto peer = Connect(GetParam());
  // The client claims levels 1 to 5, but the offer read back below ends at 2, which is why the
  // ACTIVATE that follows asks for 2.
  ASSERT_TRUE(peer->Send(Hello("test", 1, 5)));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kWelcome);
  Reader welcome{f.payload};
  EXPECT_EQ(welcome.U32(), 2u);  // encryption: as the listener is configured
  EXPECT_EQ(welcome.U32(), 2u);  // compression: none
  EXPECT_EQ(welcome.U32(), 2u);
  EXPECT_EQ(welcome.U32(), 2u);

  // The three frames go out in one write. ACTIVATE is answered by OK and PING by PONG, while the
  // packet has no answer of its own, so exactly two frames are read back.
  ASSERT_TRUE(peer->Send(Concat({Activate(2), Packet(4, "hello"), Ping(0x1122334455667788ull)})));
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kPong);
  EXPECT_EQ(Reader{f.payload}.U64(), 0x1122334455667788ull);
  // Only the recorder can show that the packet arrived. Comparing the full event list afterwards
  // also proves that the PING never reached the handler.
  ASSERT_TRUE(recorder_.WaitForCount("0:packet:4:hello", 1));
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"open:test", "0:activate:2", "0:packet:4:hello"}));

  // The session is held here beyond the life of the peer, so that a send can be tried on it once
  // the connection is gone.
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  kivString name;
  session->GetPeerName(name);
  EXPECT_TRUE(session->IsLocalPeer());
  if (GetParam() == "unix") {
    EXPECT_EQ(name.str(), "unix");
  } else {
    // The client's port differs from run to run, so only the start of the name is compared: rfind
    // with position 0 can match nowhere but at the beginning.
    EXPECT_EQ(name.str().rfind("tcp:127.0.0.1:", 0), 0u) << name.str();
  }

  peer.reset();  // the peer goes away: the handler is told once
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  // A handler may still hold its session after the loss; a send then reports false instead of
  // pretending to queue the data.
  EXPECT_FALSE(session->SendPacket(1, "x", 1));
}

// Each value becomes GetParam() in the test above, where it picks the listener to connect to and
// the form of peer name to expect.
INSTANTIATE_TEST_SUITE_P(Transports, IpcServerTransportTest, ::testing::Values("unix", "tcp"));

TEST_F(IpcServerTest, UnknownEndpointIsRefusedWithTheAcceptorsError) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Hello("kova-viewerX")));
  WireError e = ExpectErrorFrame(*peer);
  EXPECT_EQ(e.error_class, 2u);
  // The module is the acceptor's own; a refusal made by the framework itself carries "kiv"
  // instead, as the tests below show.
  EXPECT_EQ(e.module, "kovad");
  EXPECT_EQ(e.code, 7u);
  EXPECT_EQ(e.args, std::vector<std::string>{"kova-viewerX"});
  EXPECT_EQ(e.text, "No endpoint named 'kova-viewerX'");
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_TRUE(acceptor_.Handlers().empty());
}

TEST_F(IpcServerTest, PeersOnOtherAddressesOpenOnlyRemoteEndpoints) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  // Listening on every interface lets the test reach the server through this machine's outside
  // address. The connection never leaves the host, yet it counts as remote because the peer
  // address is not loopback.
  settings_.listen_address = "0.0.0.0";
  StartServer();

  const char* const remote[] = {"public"};
  server_->SetRemoteEndpoints(remote, 1);

  // "test" exists, but not for this peer: refused as if it did not, first
  // with the framework's own error, then with the one the owner chose.
  struct Refusal {
    const char* module;
    uint32 code;
  };
  for (const Refusal& want : {Refusal{"kiv", 45}, Refusal{"host", 7}}) {
    // The first round leaves the default in place and expects kiv 45. The second changes the error
    // on the running server, before connecting, and expects host 7.
    if (want.code == 7) server_->SetUnknownEndpointError(2, "host", 7);
    auto peer = RawPeer::ConnectTcp(address, server_->GetIpPort());
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->Send(Hello("test")));
    WireError e = ExpectErrorFrame(*peer);
    EXPECT_EQ(e.error_class, 2u);
    EXPECT_EQ(e.module, want.module);
    EXPECT_EQ(e.code, want.code);
    EXPECT_EQ(e.args, std::vector<std::string>{"test"});
    EXPECT_TRUE(peer->WaitClosed());
    // The acceptor has an endpoint "test", so the empty list shows that the refusal happened
    // without a handler being created for this peer.
    EXPECT_TRUE(acceptor_.Handlers().empty());
  }

  auto peer = RawPeer::ConnectTcp(address, server_->GetIpPort());
  // The refused attempts created no handlers, so this connection owns the one at index 0.
  ASSERT_TRUE(peer->Handshake("public"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  EXPECT_FALSE(session->IsLocalPeer());
  kivString name;
  session->GetPeerName(name);
  EXPECT_EQ(name.str().rfind("tcp:" + address + ":", 0), 0u) << name.str();
}

TEST_F(IpcServerTest, NoCommonApiLevelIsRefusedInsteadOfWelcome) {
  // The handler takes 3 to 4 and the client below offers 1 to 2, so the ranges do not meet.
  acceptor_.behaviour.api_min = 3;
  acceptor_.behaviour.api_max = 4;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Hello("test", 1, 2)));
  WireError e = ExpectErrorFrame(*peer);
  EXPECT_EQ(e.module, "kiv");
  EXPECT_EQ(e.code, 3u);
  EXPECT_EQ(e.text, "No common API level");
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(recorder_.CountPrefix("0:activate"), 0u);
}

// A handler that learned a new level still welcomes an older client with
// the levels it always saw: the offer stops at the client's highest.
TEST_F(IpcServerTest, WelcomeOffersLevelsUpToTheClientsHighest) {
  acceptor_.behaviour.api_min = 2;
  acceptor_.behaviour.api_max = 3;
  StartServer();
  struct Case {
    uint32 client_min, client_max, offered_max;
  };
  // The handler speaks 2 to 3. The highest level offered is the smaller of the two maxima: min(3,
  // 2) = 2, min(3, 3) = 3 and min(3, 9) = 3. The lowest stays 2, even for the client that starts
  // at 1.
  for (const Case& c : {Case{2, 2, 2}, Case{2, 3, 3}, Case{1, 9, 3}}) {
    SCOPED_TRACE("client " + std::to_string(c.client_min) + ".." + std::to_string(c.client_max));
    auto peer = Connect();
    ASSERT_TRUE(peer->Send(Hello("test", c.client_min, c.client_max)));
    RawFrame f;
    ASSERT_TRUE(peer->ReadNonPing(f));
    ASSERT_EQ(f.kind, kWelcome);
    kiv::ipc::Welcome welcome;
    ASSERT_TRUE(kiv::ipc::DecodeWelcome(f.payload, welcome));
    EXPECT_EQ(welcome.api_min, 2u);
    EXPECT_EQ(welcome.api_max, c.offered_max);
  }
}

TEST_F(IpcServerTest, AuthenticationPassesIdentAndPassword) {
  StartServer();
  auto peer = Connect();
  // The client does not wait for WELCOME before it sends AUTH and ACTIVATE. The server must work
  // through them in order and answer each one: WELCOME, OK, OK.
  ASSERT_TRUE(peer->Send(Concat({Hello("test"), Auth(1, "site-a", "s3cret"), Activate(2)})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  // No wait is needed here: each OK depends on the handler's verdict, so both calls were made
  // before the last answer was read.
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"open:test", "0:auth:1:site-a:s3cret", "0:activate:2"}));
}

TEST_F(IpcServerTest, RefusedAuthenticationOrActivationSendsTheHandlersErrorAndCloses) {
  // One round refuses at AUTH, the other lets AUTH pass and refuses at ACTIVATE. The flags are set
  // before the server starts, and each round has a server of its own.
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
    // When only the activation is refused, the AUTH before it succeeded and its OK comes ahead of
    // the error.
    if (!refuse_auth) {
      ASSERT_TRUE(peer->ReadNonPing(f));
      EXPECT_EQ(f.kind, kOk);
    }
    WireError e = ExpectErrorFrame(*peer);
    EXPECT_EQ(e.error_class, 4u);
    EXPECT_EQ(e.module, "kovad");
    EXPECT_EQ(e.code, refuse_auth ? 19u : 15u);
    if (!refuse_auth) {  // the cause chain travels along
      ASSERT_NE(e.cause, nullptr);
      EXPECT_EQ(e.cause->module, "kiv");
      EXPECT_EQ(e.cause->code, 8u);
      EXPECT_EQ(e.cause->text, "Field 'level' is malformed");
    }
    EXPECT_TRUE(peer->WaitClosed());
    // The checks below are mostly that something did not happen. Stopping the server first means
    // that no late event can slip in after the counting.
    StopServer();
    // A refused activation is still a call to the handler and is recorded once; after a refused
    // AUTH the handler is never asked to activate.
    EXPECT_EQ(recorder_.CountPrefix("0:activate"), refuse_auth ? 0u : 1u);
    EXPECT_EQ(recorder_.CountPrefix("0:packet"), 0u);
    EXPECT_EQ(recorder_.Count("0:lost"), 0u);  // never activated
    // Handlers are numbered by their place in the acceptor's list, so both the list and the events
    // are emptied to make the next round's handler "0" again.
    acceptor_.ReleaseHandlers();
    recorder_.Clear();
  }
}

// ---- protocol faults ----------------------------------------------------------------

struct FaultCase {
  const char* name;
  Bytes bytes;
  // In the cases below, 1 goes with malformed input, 2 with a frame that is wrong at that point of
  // the conversation, 3 with an API level that does not fit and 4 with a frame over the size
  // limit.
  uint32 code;
  size_t frames_before_error;  // WELCOME, OK ... answered first
};

TEST_F(IpcServerTest, ProtocolFaultsAreRefusedAndClose) {
  settings_.max_frame_bytes = 64 * 1024;
  StartServer();
  // Only a size of 65537, one above the limit of 65536, and the kind are sent. The announced body
  // never follows, so a server that waited for it before checking the size would not answer.
  Bytes oversized = Writer().U32(64 * 1024 + 1).U8(kPacket).out;
  const FaultCase cases[] = {
      {"packet before ACTIVATE", Concat({Hello("test"), Packet(1, "x")}), 2, 1},
      {"transaction before HELLO", Transaction(1, 1, "x"), 2, 0},
      {"second HELLO", Concat({Hello("test"), Hello("test")}), 2, 1},
      {"AUTH after ACTIVATE", Concat({Hello("test"), Activate(2), Auth(1, "a", "b")}), 2, 2},
      {"ACTIVATE twice", Concat({Hello("test"), Activate(2), Activate(2)}), 2, 2},
      {"a server-only frame", Concat({Hello("test"), MakeFrame(kOk, {})}), 2, 1},
      {"zero-size frame", Concat({Hello("test"), Writer().U32(0).out}), 1, 1},
      {"frame above the limit", oversized, 4, 0},
      {"bad magic", Hello("test", 2, 2, 0x12345678), 1, 0},
      {"truncated HELLO", MakeFrame(kHello, Writer().U32(0x3156494B).U32(50).out), 1, 0},
      {"unknown kind", MakeFrame(0x42, {}), 1, 0},
      {"ACTIVATE at a level outside both ranges", Concat({Hello("test"), Activate(7)}), 3, 1},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Connect();
    // A further packet trails every faulty input, to show that the bytes behind a fault are not
    // handed on as a frame.
    ASSERT_TRUE(peer->Send(Concat({c.bytes, Packet(99, "after")})));
    RawFrame f;
    // The steps that were valid are answered before the error. For "ACTIVATE twice" these are
    // WELCOME and one OK, hence 2; a bad first frame gives 0.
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
  EXPECT_EQ(recorder_.CountPrefix("0:packet"), 0u);
  // The connection that activated is told it was lost, once.
  ASSERT_TRUE(recorder_.WaitFor([](const auto& events) {
    // Two cases get as far as a successful ACTIVATE, "AUTH after ACTIVATE" and "ACTIVATE twice",
    // so two different handlers report a loss. Handlers that were never activated are not told.
    return std::count_if(events.begin(), events.end(), [](const std::string& e) {
             return e.ends_with(":lost");
           }) == 2;
  }));
}

// ---- framing ---------------------------------------------------------------------------

TEST_F(IpcServerTest, FramesSplitIntoSmallWritesAreHandledOnceEach) {
  StartServer();
  // A frame starts with a 4-byte size and a 1-byte kind. Pieces of 1 and 2 bytes cut through the
  // size itself, while 5 can end exactly between the header and the body.
  for (size_t piece : {1, 2, 5}) {
    SCOPED_TRACE(piece);
    // All rounds share one server, so the index of this round's handler is the number of handlers
    // that exist before it connects.
    const size_t first = acceptor_.Handlers().size();
    auto peer = Connect();
    const Bytes all = Concat({Hello("test"), Activate(2), Packet(1, "one"), Packet(2, ""), Packet(3, "three")});
    ASSERT_TRUE(peer->SendInPieces(all, piece));
    const std::string prefix = std::to_string(first) + ":packet:";
    // Packets are handled in order, so once the last one is seen the counts of the earlier ones
    // are final.
    ASSERT_TRUE(recorder_.WaitForCount(prefix + "3:three", 1));
    EXPECT_EQ(recorder_.Count(prefix + "1:one"), 1u);
    // An empty payload is still a packet: its event ends right after the colon.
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
  ASSERT_TRUE(peer->Send(all));
  ASSERT_TRUE(recorder_.WaitForCount("0:packet:" + std::to_string(kCount - 1) + ":" + std::to_string(kCount - 1), 1));
  std::vector<std::string> events = recorder_.Events();
  // The two extra events are the open and the activate, which come first; packet i is therefore
  // found at index i + 2.
  ASSERT_EQ(events.size(), kCount + 2);
  for (uint32 i = 0; i < kCount; ++i) {
    ASSERT_EQ(events[i + 2], "0:packet:" + std::to_string(i) + ":" + std::to_string(i));
  }
}

TEST_F(IpcServerTest, HandlerExceptionsAreCaughtTracedSparinglyAndTheConnectionGoesOn) {
  acceptor_.behaviour.throw_on_packet = true;
  StartServer();
  TraceCapture traces;
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  Bytes burst;
  for (int i = 0; i < 50; ++i) {
    Bytes p = Packet(static_cast<uint32>(i), "x");
    burst.insert(burst.end(), p.begin(), p.end());
  }
  // The PING stands behind all 50 packets, so its PONG shows that the connection survived every
  // exception.
  ASSERT_TRUE(peer->Send(Concat({burst, Ping(5)})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kPong);
  EXPECT_EQ(recorder_.CountPrefix("0:packet:"), 50u);
  peer.reset();
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  // The trace lines are counted only after the connection has ended and the server has stopped,
  // when the server adds no more of them.
  StopServer();
  size_t error_lines = 0;
  for (const auto& line : traces.Lines()) error_lines += line.find("ERROR ipcHandlePacket threw") == 0 ? 1 : 0;
  // Fifty exceptions may leave between one and five lines, so a misbehaving handler stays visible
  // without flooding the trace. The rest are accounted for by the line about suppressed ones.
  EXPECT_LE(error_lines, 5u);
  EXPECT_GE(error_lines, 1u);
  EXPECT_TRUE(traces.Has("similar lines from unix suppressed"));
}

// ---- transactions ---------------------------------------------------------------------

TEST_F(IpcServerTest, TransactionsAreAnsweredByReplyOrTransactionError) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  // The body is itself an encoded string, because the handler's reply is read back with the same
  // encoding below.
  Bytes request = Writer().Str("ping").out;
  const std::string body(request.begin(), request.end());
  // The first number identifies the transaction and comes back at the head of its answer, which is
  // how a client pairs the two. Here 41 is answered and 42 is refused.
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
  // The error is read from the same reader, which already stands behind the transaction number.
  ASSERT_TRUE(ReadWireError(r, e));
  EXPECT_EQ(e.error_class, 1u);
  EXPECT_EQ(e.module, "kovad");
  EXPECT_EQ(e.code, 9u);
  EXPECT_EQ(e.text, "The source endpoint takes no transactions");

  ASSERT_TRUE(peer->ReadNonPing(f));  // the connection stays open
  EXPECT_EQ(f.kind, kPong);
}

TEST_F(IpcServerTest, HandlersLearnHowMuchInputCameWithEachFrame) {
  // Shared with the handler, which may outlive this body until TearDown.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<size_t> with;
  };
  auto seen = std::make_shared<Seen>();
  acceptor_.behaviour.on_packet = [seen] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    // The value has to be taken inside the handler call, on the I/O thread; the mutex hands it
    // over to the test thread.
    seen->with.push_back(kivIpcInputWithFrame());
    seen->changed.notify_all();
  };
  StartServer();
  auto peer = Connect();
  // The handshake first, then three packet frames of 10 bytes in one write
  // (so one read), then one alone.
  ASSERT_TRUE(peer->Send(Concat({Hello("test"), Activate(2)})));
  RawFrame answer;
  // Both answers, WELCOME and OK, are read before any packet is sent, so that no handshake bytes
  // can share a read with the packets.
  ASSERT_TRUE(peer->ReadNonPing(answer));
  ASSERT_TRUE(peer->ReadNonPing(answer));
  auto wait_for = [&](size_t count) {
    std::unique_lock<std::mutex> lock(seen->mutex);
    // The predicate looks at the stored values, so a notification that came before the wait began
    // is not missed.
    return seen->changed.wait_for(lock, 10s, [&] { return seen->with.size() >= count; });
  };
  ASSERT_TRUE(peer->Send(Concat({Packet(1, "a"), Packet(2, "b"), Packet(3, "c")})));
  // The fourth packet must not be sent until the first three are handled, or it could be counted
  // as part of their input.
  ASSERT_TRUE(wait_for(3));
  ASSERT_TRUE(peer->Send(Packet(4, "d")));
  ASSERT_TRUE(wait_for(4));
  {
    std::lock_guard<std::mutex> lock(seen->mutex);
    // Each frame is 4 + 1 + 4 + 1 = 10 bytes, so three make 30 and each is told of the other 20.
    // The number does not shrink to 20, 10, 0 as the frames are worked off. The fourth came alone,
    // hence 0.
    EXPECT_EQ(seen->with, (std::vector<size_t>{20, 20, 20, 0}));
  }
  EXPECT_EQ(kivIpcInputWithFrame(), SIZE_MAX);  // not in a handler call
}

// Each I/O thread has connections of its own: three peers at once with
// three threads land one on each, whichever listener they came through, and
// every frame of a peer is handled by its own thread.
TEST_F(IpcServerTest, ConnectionsAreSpreadOverTheIoThreadsAndStayOnTheirOwn) {
  settings_.io_threads = 3;
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread::id> threads;  // of each packet, in order
  };
  auto seen = std::make_shared<Seen>();
  acceptor_.behaviour.on_packet = [seen] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->threads.push_back(std::this_thread::get_id());
    seen->changed.notify_all();
  };
  StartServer();
  std::vector<std::unique_ptr<RawPeer>> peers;
  // The peers stay connected together, since the spreading is over connections open at the same
  // time. The middle one uses TCP, so the threads must be shared out across both listeners.
  for (int i = 0; i < 3; ++i) {
    peers.push_back(Connect(i == 1 ? "tcp" : "unix"));
    ASSERT_TRUE(peers.back()->Handshake("test"));
  }
  std::vector<std::set<std::thread::id>> by_peer(peers.size());
  size_t count = 0;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < peers.size(); ++i) {
      ASSERT_TRUE(peers[i]->Send(Packet(1, "x")));
      std::unique_lock<std::mutex> lock(seen->mutex);
      ++count;
      // Only one packet is under way at a time, so the newest entry belongs to peer i and can be
      // credited to it.
      ASSERT_TRUE(seen->changed.wait_for(lock, 10s, [&] { return seen->threads.size() >= count; }));
      by_peer[i].insert(seen->threads.back());
    }
  }
  std::set<std::thread::id> all;
  for (const auto& threads : by_peer) {
    // Four packets from one peer must all name the same thread, which leaves a single entry in its
    // set.
    EXPECT_EQ(threads.size(), 1u);
    all.insert(threads.begin(), threads.end());
  }
  // If two peers shared a thread, the union would hold fewer than three ids.
  EXPECT_EQ(all.size(), 3u);
}

}  // namespace
}  // namespace ipctest
