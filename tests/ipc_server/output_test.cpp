// Output and liveness: packets sent during activation and from other
// threads, Disconnect, the soft and hard output limits, oversized packets,
// heartbeats and the idle timeout.
#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "tests/ipc_server/server_fixture.h"

namespace ipctest {
namespace {

// ---- output ---------------------------------------------------------------------------------

TEST_F(IpcServerTest, PacketsSentDuringActivateFollowTheOk) {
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
    EXPECT_EQ(r.U32(), 1000 + i);
    EXPECT_EQ(r.Rest(), "early" + std::to_string(i));
  }
}

TEST_F(IpcServerTest, SlowActivationHoldingMoreThanTheSoftLimitIsNotAStall) {
  // Held frames cannot drain, and a handler's own slowness is not the peer's
  // silence: neither limit nor idle timeout may end this connection.
  acceptor_.behaviour.send_during_activate = 64;
  acceptor_.behaviour.activate_packet_bytes = 4096;
  acceptor_.behaviour.activate_pause = 500ms;
  settings_.send_soft_limit_bytes = 64 * 1024;
  settings_.idle_timeout_ms = 300;
  settings_.heartbeat_ms = 100;
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Send(Concat({Hello("test"), Activate(2)})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  for (uint32 i = 0; i < 64; ++i) {
    ASSERT_TRUE(peer->ReadNonPing(f)) << i;
    ASSERT_EQ(f.kind, kPacket) << i;
    EXPECT_EQ(Reader{f.payload}.U32(), 1000 + i);
  }
  EXPECT_EQ(recorder_.Count("0:refused"), 0u);
  EXPECT_EQ(recorder_.Count("0:lost"), 0u);
}

TEST_F(IpcServerTest, SendPacketFromOtherThreadsArrivesInOrderAndIntact) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  ASSERT_TRUE(session.IsAttached());

  constexpr uint32 kCount = 20000;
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
    ASSERT_EQ(r.Rest(), "value-" + std::to_string(i));
  }
  sender.join();
}

TEST_F(IpcServerTest, DeferredSendsAreGatheredUntilTheFlushAndKeepTheirOrder) {
  StartServer();
  auto first = Connect();
  ASSERT_TRUE(first->Handshake("test"));
  auto second = Connect();
  ASSERT_TRUE(second->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> a, b;
  a.AttachNew(HandlerAt(0)->Session());
  b.AttachNew(HandlerAt(1)->Session());

  // Small packets to both sessions, one too large to gather in between, and
  // enough in all to pass the size at which gathered output goes out early.
  const std::string big(100 * 1024, 'b');
  constexpr uint32 kCount = 5000;
  std::thread sender([&] {
    kivIpcDeferSends(true);
    for (uint32 i = 0; i < kCount; ++i) {
      const std::string data = "v" + std::to_string(i);
      ASSERT_TRUE(a->SendPacket(i, data.data(), static_cast<uint32>(data.size())));
      ASSERT_TRUE(b->SendPacket(i, data.data(), static_cast<uint32>(data.size())));
      if (i == kCount / 2) {
        ASSERT_TRUE(a->SendPacket(99999, big.data(), static_cast<uint32>(big.size())));
      }
    }
    kivIpcFlushDeferredSends();
    ASSERT_TRUE(a->SendPacket(kCount, "last", 4));
    kivIpcDeferSends(false);  // flushes the last one
  });
  // What each peer must see, in order.
  auto expected = [&](bool with_big_and_last) {
    std::vector<std::pair<uint32, std::string>> frames;
    for (uint32 i = 0; i < kCount; ++i) {
      frames.emplace_back(i, "v" + std::to_string(i));
      if (with_big_and_last && i == kCount / 2) frames.emplace_back(99999, big);
    }
    if (with_big_and_last) frames.emplace_back(kCount, "last");
    return frames;
  };
  for (auto* peer : {first.get(), second.get()}) {
    const auto want = expected(peer == first.get());
    for (size_t k = 0; k < want.size(); ++k) {
      RawFrame f;
      ASSERT_TRUE(peer->ReadNonPing(f)) << k;
      ASSERT_EQ(f.kind, kPacket);
      Reader r{f.payload};
      ASSERT_EQ(r.U32(), want[k].first) << k;
      ASSERT_EQ(r.Rest(), want[k].second) << k;
    }
  }
  sender.join();
}

// Packets encoded in place: by a deferring thread into its gathered
// frames (whole buffers queued behind what waits, while the peer reads), and
// by any other thread; one too large to gather, and one whose encoder
// fails and sends nothing, in between.
TEST_F(IpcServerTest, EncodedSendsArriveInOrderAndAFailedEncodingSendsNothing) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  ASSERT_TRUE(session.IsAttached());

  const std::string big(100 * 1024, 'b');
  constexpr uint32 kCount = 60000;  // about 1 MiB: many gathered buffers
  auto text = [](uint32 i) { return "value-" + std::to_string(i); };
  auto send = [&](uint32 number, const std::string& data) {
    return session->SendPacketWith(number, [&](std::vector<uint8>& out) {
      out.insert(out.end(), data.begin(), data.end());
      return true;
    });
  };
  std::thread sender([&] {
    kivIpcDeferSends(true);
    for (uint32 i = 0; i < kCount; ++i) {
      ASSERT_TRUE(send(i, text(i)));
      if (i == kCount / 3) {
        ASSERT_TRUE(send(99999, big));
      }
      if (i == kCount / 2) {
        EXPECT_FALSE(session->SendPacketWith(88888, [](std::vector<uint8>& out) {
          out.push_back(1);  // written, then refused: cut off again
          return false;
        }));
      }
    }
    kivIpcDeferSends(false);
    ASSERT_TRUE(send(kCount, "undeferred"));
  });
  for (uint32 i = 0; i <= kCount; ++i) {
    RawFrame f;
    ASSERT_TRUE(peer->ReadNonPing(f)) << i;
    ASSERT_EQ(f.kind, kPacket);
    Reader r{f.payload};
    ASSERT_EQ(r.U32(), i) << i;
    ASSERT_EQ(r.Rest(), i == kCount ? std::string("undeferred") : text(i)) << i;
    if (i == kCount / 3) {
      ASSERT_TRUE(peer->ReadNonPing(f));
      Reader b{f.payload};
      ASSERT_EQ(b.U32(), 99999u);
      ASSERT_EQ(b.Rest(), big);
    }
  }
  sender.join();
  EXPECT_EQ(recorder_.Count("0:lost"), 0u);
}

// A packet framed once and sent to many sessions: each peer gets the same
// bytes in its own order among packets sent to it alone, across many
// filled and reused shared chunks, while the peers read at their own pace;
// a packet too large to share is copied to each instead.
TEST_F(IpcServerTest, SharedPacketsReachEveryPeerInOrderAmongItsOwnPackets) {
  StartServer();
  constexpr size_t kPeers = 3;
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<bexSmartPointer<IKIVIpcSession>> sessions(kPeers);
  for (size_t p = 0; p < kPeers; ++p) {
    peers.push_back(Connect());
    ASSERT_TRUE(peers.back()->Handshake("test"));
    sessions[p].AttachNew(HandlerAt(static_cast<uint32>(p))->Session());
    ASSERT_TRUE(sessions[p].IsAttached());
  }
  constexpr uint32 kCount = 60000;  // several MiB: many chunks, filled again
  const std::string big(8000, 'B');
  auto text = [&](uint32 i) {
    if (i % 5000 == 7) return big;
    return "shared-" + std::to_string(i) + std::string(i % 61, '.');
  };
  auto own = [](size_t p, uint32 i) { return "own-" + std::to_string(p) + "-" + std::to_string(i); };
  // Peer 1 also gets packets of its own, before, between and after.
  auto has_own = [](size_t p, uint32 i) { return p == 1 && i % 97 == 0; };
  std::thread sender([&] {
    kivIpcDeferSends(true);
    kivIpcSharedPacket packet;
    for (uint32 i = 0; i < kCount; ++i) {
      const std::string data = text(i);
      const bool framed = packet.Frame(i, data.data(), static_cast<uint32>(data.size()));
      ASSERT_EQ(framed, data.size() < 4000) << i;
      for (size_t p = 0; p < kPeers; ++p) {
        if (has_own(p, i)) {
          const std::string mine = own(p, i);
          ASSERT_TRUE(sessions[p]->SendPacket(1000000 + i, mine.data(), static_cast<uint32>(mine.size())));
        }
        if (framed) {
          ASSERT_TRUE(sessions[p]->SendSharedPacket(packet));
        } else {
          ASSERT_TRUE(sessions[p]->SendPacket(i, data.data(), static_cast<uint32>(data.size())));
        }
      }
      if (i % 1000 == 999) kivIpcFlushDeferredSends();
    }
    packet.Reset();
    kivIpcDeferSends(false);
  });
  std::vector<std::thread> readers;
  std::vector<std::string> failures(kPeers);
  for (size_t p = 0; p < kPeers; ++p) {
    readers.emplace_back([&, p] {
      auto expect = [&](uint32 number, const std::string& data) {
        RawFrame f;
        if (!peers[p]->ReadNonPing(f) || f.kind != kPacket) return false;
        Reader r{f.payload};
        return r.U32() == number && r.Rest() == data;
      };
      for (uint32 i = 0; i < kCount && failures[p].empty(); ++i) {
        if (has_own(p, i) && !expect(1000000 + i, own(p, i))) failures[p] = "own packet " + std::to_string(i);
        if (failures[p].empty() && !expect(i, text(i))) failures[p] = "shared packet " + std::to_string(i);
      }
    });
  }
  for (std::thread& t : readers) t.join();
  sender.join();
  for (size_t p = 0; p < kPeers; ++p) EXPECT_EQ(failures[p], "") << "peer " << p;
  EXPECT_EQ(recorder_.CountPrefix("0:lost") + recorder_.CountPrefix("1:lost") + recorder_.CountPrefix("2:lost"), 0u);
}

// Shared output counts against each connection's own limits: the peer that
// stops reading is cut at its hard limit, and the one that reads receives
// every shared packet in order.
TEST_F(IpcServerTest, PeerThatStopsReadingSharedPacketsIsCutWhileTheOtherGetsThemAll) {
  StartServerWithSmallOutputLimits();
  StalledAndReader peers = ConnectStalledAndReader();
  ASSERT_TRUE(peers.to_stalled.IsAttached() && peers.to_reader.IsAttached());
  std::unique_ptr<RawPeer>& stalled = peers.stalled;
  std::unique_ptr<RawPeer>& reader = peers.reader;
  bexSmartPointer<IKIVIpcSession>& to_stalled = peers.to_stalled;
  bexSmartPointer<IKIVIpcSession>& to_reader = peers.to_reader;

  const std::string data(3000, 's');
  constexpr uint32 kToReader = 3000;  // about 9 MB: far past the hard limit
  std::atomic<bool> refused{false};
  std::atomic<uint32> received{0};
  std::thread worker([&] {
    kivIpcDeferSends(true);
    kivIpcSharedPacket packet;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    uint32 n = 0;
    // The reading peer is kept a few packets behind, well inside its limits.
    while (std::chrono::steady_clock::now() < deadline && n < kToReader) {
      if (n - received >= 16) {
        std::this_thread::yield();
        continue;
      }
      ASSERT_TRUE(packet.Frame(n, data.data(), static_cast<uint32>(data.size())));
      if (!refused && !to_stalled->SendSharedPacket(packet)) refused = true;
      EXPECT_TRUE(to_reader->SendSharedPacket(packet));
      kivIpcFlushDeferredSends();
      ++n;
    }
    packet.Reset();
    kivIpcDeferSends(false);
  });
  for (uint32 i = 0; i < kToReader; ++i) {
    RawFrame f;
    ASSERT_TRUE(reader->ReadNonPing(f)) << "the reading peer stalled after " << i;
    ASSERT_EQ(f.kind, kPacket);
    Reader r{f.payload};
    ASSERT_EQ(r.U32(), i);
    ASSERT_EQ(r.Rest(), data);
    received = i + 1;
  }
  worker.join();
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_EQ(recorder_.Count("1:lost"), 0u);
  EXPECT_FALSE(to_stalled->SendPacket(1, "x", 1));
}

// Many packets framed in a row for one session: the peer gets every one in
// order, across many 64 KiB ranges and filled and reused chunks, with
// packets too large to share sent on their own after a flush, a shared
// packet framed for another session on the same thread in between (the
// run's room must not be reused under it), and packets sent alone after a
// flush; both from a thread that defers its sends and one that does not.
TEST_F(IpcServerTest, RunsOfPacketsReachThePeerInOrderAmongEverythingElseSentToIt) {
  StartServer();
  constexpr uint32 kCount = 50000;  // several MiB
  const std::string big(5000, 'B');
  auto text = [&](uint32 i) {
    if (i % 7000 == 11) return big;
    return "run-" + std::to_string(i) + std::string(i % 53, '.');
  };
  auto alone = [](uint32 i) { return i % 331 == 0; };
  uint32 handler = 0;
  for (const bool defer : {true, false}) {
    SCOPED_TRACE(defer ? "deferring" : "not deferring");
    ActivePeer first = ConnectActive(handler++);
    ActivePeer second = ConnectActive(handler++);
    ASSERT_TRUE(first.session.IsAttached() && second.session.IsAttached());
    RawPeer* const peer = first.peer.get();
    RawPeer* const other = second.peer.get();
    IKIVIpcSession* const session = first.session.get();
    IKIVIpcSession* const to_other = second.session.get();
    std::thread sender([&] {
      if (defer) kivIpcDeferSends(true);
      kivIpcPacketRun run(session);
      kivIpcSharedPacket shared;
      for (uint32 i = 0; i < kCount; ++i) {
        const std::string data = text(i);
        if (alone(i)) {
          ASSERT_TRUE(run.Flush());
          ASSERT_TRUE(session->SendPacket(1000000 + i, data.data(), static_cast<uint32>(data.size())));
        }
        if (i % 1000 == 500) {
          ASSERT_TRUE(shared.Frame(i, data.data(), static_cast<uint32>(data.size())));
          ASSERT_TRUE(to_other->SendSharedPacket(shared));
        }
        uint8* p = run.Reserve(i, static_cast<uint32>(data.size()));
        ASSERT_EQ(p != nullptr, data.size() < 4000) << i;
        if (p == nullptr) {
          ASSERT_TRUE(run.Flush());
          ASSERT_TRUE(session->SendPacket(i, data.data(), static_cast<uint32>(data.size())));
        } else {
          std::memcpy(p, data.data(), data.size());
        }
        if (defer && i % 5000 == 4999) kivIpcFlushDeferredSends();
      }
      EXPECT_TRUE(run.Flush());
      EXPECT_FALSE(run.Failed());
      shared.Reset();
      if (defer) kivIpcDeferSends(false);
    });
    std::string failure;
    auto expect = [&](RawPeer& from, uint32 number, const std::string& data) {
      RawFrame f;
      if (!from.ReadNonPing(f) || f.kind != kPacket) return false;
      Reader r{f.payload};
      return r.U32() == number && r.Rest() == data;
    };
    for (uint32 i = 0; i < kCount && failure.empty(); ++i) {
      if (alone(i) && !expect(*peer, 1000000 + i, text(i))) failure = "packet sent alone " + std::to_string(i);
      if (failure.empty() && !expect(*peer, i, text(i))) failure = "packet of the run " + std::to_string(i);
    }
    for (uint32 i = 500; i < kCount && failure.empty(); i += 1000) {
      if (!expect(*other, i, text(i))) failure = "shared packet " + std::to_string(i);
    }
    sender.join();
    EXPECT_EQ(failure, "");
  }
}

// A run to a session whose connection has gone fails, and stays failed, so
// its owner can stop framing what nobody will read.
TEST_F(IpcServerTest, RunToAClosedConnectionFailsAndStaysFailed) {
  StartServer();
  ActivePeer active = ConnectActive(0);
  ASSERT_TRUE(active.session.IsAttached());
  IKIVIpcSession* const session = active.session.get();
  active.peer.reset();
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  std::thread sender([&] {
    kivIpcDeferSends(true);
    kivIpcPacketRun run(session);
    // A deferring thread learns it when gathered output is handed on: after
    // a range or two.
    const std::string data(100, 'd');
    for (uint32 i = 0; i < 2000; ++i) {
      uint8* p = run.Reserve(i, static_cast<uint32>(data.size()));
      ASSERT_NE(p, nullptr);
      std::memcpy(p, data.data(), data.size());
    }
    EXPECT_FALSE(run.Flush());
    EXPECT_TRUE(run.Failed());
    ASSERT_NE(run.Reserve(2, 3), nullptr);  // framed, and dropped
    EXPECT_FALSE(run.Flush());
    kivIpcDeferSends(false);
  });
  sender.join();
}

// A run's ranges count against the connection's limits as its own bytes:
// a peer that stops reading during a long run is cut at its hard limit,
// and the run learns it and stops, while a run to a reading peer on the
// same thread arrives whole.
TEST_F(IpcServerTest, RunToAPeerThatStopsReadingIsCutAtTheHardLimitWhileTheReaderGetsItAll) {
  StartServerWithSmallOutputLimits();
  StalledAndReader peers = ConnectStalledAndReader();
  ASSERT_TRUE(peers.to_stalled.IsAttached() && peers.to_reader.IsAttached());
  const std::string data(1000, 'r');
  constexpr uint32 kCount = 9000;  // about 9 MB: far past the hard limit
  std::atomic<uint32> framed_after_failure{0};
  std::atomic<uint32> received{0};
  std::thread worker([&] {
    kivIpcDeferSends(true);
    kivIpcPacketRun to_stalled(peers.to_stalled.get());
    kivIpcPacketRun to_reader(peers.to_reader.get());
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (uint32 i = 0; i < kCount; ++i) {
      // The reading peer is kept about 100 KB behind, well inside its limits.
      while (i - received > 100 && std::chrono::steady_clock::now() < deadline) {
        to_reader.Flush();
        kivIpcFlushDeferredSends();
        std::this_thread::yield();
      }
      if (!to_stalled.Failed()) {
        uint8* p = to_stalled.Reserve(i, static_cast<uint32>(data.size()));
        ASSERT_NE(p, nullptr);
        std::memcpy(p, data.data(), data.size());
      } else {
        ++framed_after_failure;
      }
      uint8* p = to_reader.Reserve(i, static_cast<uint32>(data.size()));
      ASSERT_NE(p, nullptr);
      std::memcpy(p, data.data(), data.size());
    }
    EXPECT_FALSE(to_stalled.Flush());
    EXPECT_TRUE(to_reader.Flush());
    kivIpcDeferSends(false);
  });
  for (uint32 i = 0; i < kCount; ++i) {
    RawFrame f;
    ASSERT_TRUE(peers.reader->ReadNonPing(f)) << "the reading peer stalled after " << i;
    ASSERT_EQ(f.kind, kPacket);
    Reader r{f.payload};
    ASSERT_EQ(r.U32(), i);
    ASSERT_EQ(r.Rest(), data);
    received = i + 1;
  }
  worker.join();
  EXPECT_GT(framed_after_failure.load(), 0u);
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_TRUE(peers.stalled->WaitClosed());
  EXPECT_EQ(recorder_.Count("1:lost"), 0u);
}

TEST_F(IpcServerTest, DisconnectClosesAfterWhatWasQueued) {
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  bexSmartPointer<IKIVIpcSession> session;
  session.AttachNew(HandlerAt(0)->Session());
  for (uint32 i = 0; i < 3; ++i) ASSERT_TRUE(session->SendPacket(i, "bye", 3));
  session->Disconnect();
  for (uint32 i = 0; i < 3; ++i) {
    RawFrame f;
    ASSERT_TRUE(peer->ReadNonPing(f));
    ASSERT_EQ(f.kind, kPacket);
    EXPECT_EQ(Reader{f.payload}.U32(), i);
  }
  EXPECT_TRUE(peer->WaitClosed());
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_FALSE(session->SendPacket(9, "late", 4));
  StopServer();
  EXPECT_EQ(recorder_.Count("0:lost"), 1u);
}

TEST_F(IpcServerTest, DisconnectFromAHandlerCallStopsTheFramesBehindIt) {
  acceptor_.behaviour.on_packet = [this] {
    if (recorder_.CountPrefix("0:packet:") != 2) return;
    bexSmartPointer<IKIVIpcSession> session;
    session.AttachNew(acceptor_.Handlers()[0]->Session());
    session->Disconnect();
  };
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  ASSERT_TRUE(peer->Send(Concat({Packet(1, "a"), Packet(2, "b"), Packet(3, "c"), Packet(4, "d")})));
  EXPECT_TRUE(peer->WaitClosed());
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_EQ(recorder_.CountPrefix("0:packet:"), 2u);
}

TEST_F(IpcServerTest, PeerThatStopsReadingIsCutOffAtTheHardLimitWhileOthersGoOn) {
  StartServerWithSmallOutputLimits();
  TraceCapture traces;
  StalledAndReader peers = ConnectStalledAndReader();
  ASSERT_TRUE(peers.to_stalled.IsAttached() && peers.to_reader.IsAttached());
  std::unique_ptr<RawPeer>& stalled = peers.stalled;
  std::unique_ptr<RawPeer>& reader = peers.reader;
  bexSmartPointer<IKIVIpcSession>& to_stalled = peers.to_stalled;
  bexSmartPointer<IKIVIpcSession>& to_reader = peers.to_reader;

  const std::string chunk(4096, 'z');
  constexpr uint32 kToReader = 2000;
  std::atomic<bool> refused{false};
  std::atomic<uint32> received{0};
  std::thread worker([&] {
    // One worker feeding both, as the daemon's fan-out does; the reading
    // peer is kept a few packets behind, well inside its limits.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    uint32 n = 0;
    while (std::chrono::steady_clock::now() < deadline && (!refused || n < kToReader)) {
      if (!refused && !to_stalled->SendPacket(n, chunk.data(), static_cast<uint32>(chunk.size()))) refused = true;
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
    received = i + 1;
  }
  worker.join();
  EXPECT_TRUE(refused);
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_TRUE(stalled->WaitClosed());
  EXPECT_EQ(recorder_.Count("1:lost"), 0u);
  EXPECT_FALSE(to_stalled->SendPacket(1, "x", 1));
  EXPECT_TRUE(traces.Has("WARNING: disconnecting tcp:127.0.0.1:")) << "no warning naming the peer";
  StopServer();
  EXPECT_EQ(recorder_.Count("0:lost"), 1u);
  EXPECT_EQ(recorder_.Count("1:lost"), 1u);
}

TEST_F(IpcServerTest, PeerThatDrainsNothingAboveTheSoftLimitIsCutOffAfterTheIdleTimeout) {
  settings_.send_soft_limit_bytes = 64 * 1024;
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
  for (uint32 i = 0; i < 1024; ++i) ASSERT_TRUE(session->SendPacket(i, chunk.data(), 4096));
  // The peer keeps talking (so it is not idle) but never reads.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recorder_.Count("0:lost") == 0 && std::chrono::steady_clock::now() < deadline) {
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
  const std::string fits(64 * 1024 - 5, 'f');  // kind, number and data make exactly the limit
  const std::string too_big(64 * 1024 - 4, 'b');
  EXPECT_TRUE(session->SendPacket(1, fits.data(), static_cast<uint32>(fits.size())));
  EXPECT_FALSE(session->SendPacket(2, too_big.data(), static_cast<uint32>(too_big.size())));
  EXPECT_FALSE(session->SendPacket(3, "x", 1));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kPacket);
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
  ASSERT_TRUE(peer->ReadFrame(f));
  EXPECT_EQ(f.kind, kWelcome);
  ASSERT_TRUE(peer->ReadFrame(f));
  EXPECT_EQ(f.kind, kOk);
  // Never answering: PINGs come, then the ERROR, then the end.
  uint32 pings = 0;
  while (peer->ReadFrame(f) && f.kind == kPing) ++pings;
  EXPECT_GE(pings, 1u);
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
  const auto until = std::chrono::steady_clock::now() + 1s;
  RawFrame f;
  while (std::chrono::steady_clock::now() < until) {
    // ReadNonPing answers every PING; the PONGs keep the connection alive.
    ASSERT_FALSE(peer->ReadNonPing(f, 100ms) && f.kind == kError);
  }
  EXPECT_EQ(recorder_.Count("0:lost"), 0u);
}

}  // namespace
}  // namespace ipctest
