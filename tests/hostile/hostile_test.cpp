// Hostile and careless clients against a real kovad. Each attack runs
// while a normal client is served, ends within a deadline, keeps the
// daemon's memory under a stated bound and leaves it able to stop at once.
#include <atomic>
#include <thread>

#include "tests/hostile/hostile_fixture.h"

namespace hostile {
namespace {

using ipctest::Bytes;
using ipctest::Concat;
using ipctest::RawFrame;
using ipctest::RawPeer;
using ipctest::Reader;
using ipctest::WireError;
using ipctest::Writer;

// The error a refused peer was sent (its code), or 0 when the connection
// just ended.
uint32 RefusalCode(RawPeer& peer) {
  RawFrame f;
  // Other frames, such as a PING queued ahead of the error, are skipped. The 10 s limit applies to
  // each read, not to the whole loop.
  while (peer.ReadFrame(f, 10s)) {
    if (f.kind != ipctest::kError) continue;
    Reader r{f.payload};
    WireError e;
    // An ERROR frame that does not decode gives 0, the same answer as a connection that ended
    // without one.
    return ipctest::ReadWireError(r, e) ? e.code : 0;
  }
  return 0;
}

TEST_F(HostileTest, HelloWithAHugeEndpointNameIsRefusedUnreadAndUntraced) {
  StartAndMark();
  // The size field counts what follows it: one kind byte, two 4-byte numbers and then the name, so
  // the name length declared below is size - 9.
  const uint32 size = 15 * 1024 * 1024;
  Bytes hello = Writer().U32(size).U8(ipctest::kHello).U32(0x3156494B).U32(size - 9).out;
  // Only 4 MiB of the declared 15 MiB name is ever sent. The frame stays incomplete, so a refusal
  // can come from the declared size alone and not from having read the name.
  hello.resize(hello.size() + 4 * 1024 * 1024, 'n');
  std::atomic<int> refused_with_4{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 20; ++i) {
    peers.emplace_back([&] {
      auto peer = RawPeer::ConnectUnix(socket_);
      if (peer == nullptr) return;
      SendUntilRefused(peer->fd(), hello, Clock::now() + 10s);
      // The comparison adds 1 or 0. A peer that failed to connect or lost the error adds nothing,
      // which is why the check below asks for more than zero and not for all 20.
      refused_with_4 += RefusalCode(*peer) == 4;
    });
  }
  for (auto& t : peers) t.join();
  ServeNormalClient();
  EXPECT_GT(refused_with_4, 0) << "no peer was told its frame is too large";
  StopAndReport("15 MB endpoint name", 400);
}

TEST_F(HostileTest, ConnectionsSendingMostOfA16MiBFrameBeforeHelloAreCut) {
  StartAndMark();
  // The declared size is one byte under 16 MiB, while the buffer ends at 15 MiB with its header
  // included. No connection therefore completes its frame, however much the daemon accepts.
  Bytes frame = Writer().U32(16 * 1024 * 1024 - 1).U8(ipctest::kPacket).out;
  frame.resize(15 * 1024 * 1024, 'f');
  std::vector<std::unique_ptr<RawPeer>> peers;
  // The vector is filled before the senders start, because they index it without a lock and a
  // growing vector would move its elements under them.
  for (int i = 0; i < 100; ++i) {
    peers.push_back(RawPeer::ConnectUnix(socket_));
    ASSERT_NE(peers.back(), nullptr) << i;
  }
  std::vector<std::thread> senders;
  std::atomic<size_t> written{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      // Each thread takes every fourth peer: thread 1 serves 1, 5, 9 and so on. A peer's bytes are
      // added when its send loop returns, so the total lags behind what is in flight.
      for (size_t i = t; i < peers.size(); i += 4) written += SendUntilRefused(peers[i]->fd(), frame, Clock::now() + 20s);
    });
  }
  const auto deadline = Clock::now() + 60s;
  while (written.load() < 100u * frame.size() && Clock::now() < deadline) {
    ServeNormalClient();
    bool all = true;
    // Once one peer is found open, the rest are not probed in this round. PeerClosed also throws
    // away whatever the daemon sent on the sockets it looks at.
    for (auto& p : peers) all = all && PeerClosed(p->fd());
    if (all) break;
  }
  for (auto& t : senders) t.join();
  for (auto& p : peers) EXPECT_TRUE(p->WaitClosed(20s));
  // All frames together are 100 x 15 MiB = 1500 MiB, so the bound is 375 MiB, counting bytes that
  // merely sat in socket buffers.
  EXPECT_LT(written.load(), 100u * frame.size() / 4) << "the daemon read the frames";
  ServeNormalClient();
  StopAndReport("100 x 16 MiB frames before HELLO", 400);
}

TEST_F(HostileTest, TricklingConnectionsAreCutWhileNormalClientsAreServed) {
  EnableTcp();
  WriteKivConf("hello-timeout-seconds = 1\nactivate-timeout-seconds = 1\nframe-timeout-seconds = 1\n");
  StartAndMark();
  const Bytes hello = ipctest::Hello("kova-viewer");
  std::vector<std::unique_ptr<RawPeer>> tricklers;
  for (int i = 0; i < 200; ++i) {
    // Odd indexes connect over TCP and even ones over the local socket, 100 of each, so both
    // listeners have to enforce the timeouts.
    tricklers.push_back(i % 2 ? RawPeer::ConnectTcp("127.0.0.1", port_) : RawPeer::ConnectUnix(socket_));
    ASSERT_NE(tricklers.back(), nullptr) << i;
  }
  const auto deadline = Clock::now() + 60s;
  size_t byte = 0;
  size_t open = tricklers.size();
  while (open > 0 && Clock::now() < deadline) {
    open = 0;
    for (auto& t : tricklers) {
      // Each round sends one byte per connection, at the same position of the HELLO for all of
      // them. A connection counts as open if it has not ended and takes that byte.
      if (!PeerClosed(t->fd()) && ::send(t->fd(), &hello[byte % hello.size()], 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
        ++open;
      }
    }
    ++byte;
    ServeNormalClient();
  }
  EXPECT_EQ(open, 0u) << "trickling connections survived";
  StopAndReport("200 trickling connections", 400);
}

TEST_F(HostileTest, TooManyConnectionsFromOneAddressAreRefusedAndTheLocalSocketStillWorks) {
  EnableTcp();
  // The pending limit is set far above the 320 connections made here, so that the per-address
  // limit is the one that refuses them.
  WriteKivConf("max-connections-per-address = 20\nmax-pending-connections = 1000\n");
  StartAndMark();
  std::vector<std::unique_ptr<RawPeer>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(RawPeer::ConnectTcp("127.0.0.1", port_));
    ASSERT_NE(held.back(), nullptr);
    ASSERT_TRUE(held.back()->Handshake("kova-viewer")) << i;
  }
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    auto extra = RawPeer::ConnectTcp("127.0.0.1", port_);
    // A failed connect counts as refused, and so does error 44. A connection that ends without an
    // error gives 0 and would fail the count below.
    if (extra == nullptr || RefusalCode(*extra) == 44) ++refused;
  }
  EXPECT_EQ(refused, 300);
  ServeNormalClient();  // over the local socket
  held.clear();
  // Places come back as connections close.
  const auto deadline = Clock::now() + 20s;
  bool served = false;
  while (!served && Clock::now() < deadline) {
    auto again = RawPeer::ConnectTcp("127.0.0.1", port_);
    served = again != nullptr && again->Handshake("kova-viewer");
  }
  EXPECT_TRUE(served);
  EXPECT_NE(daemon_->output().find("max-connections-per-address"), std::string::npos);
  StopAndReport("too many connections from one address", 400);
}

TEST_F(HostileTest, ViewersThatAnswerPingsButNeverReadAreCutWithinTheBudget) {
  // Each viewer's replay is about 20000 x 512 bytes, or 10 MB, which is over the 4 MiB soft limit.
  // Twenty of them would need about 200 MB against a total of 32 MiB.
  WriteKivConf(
      "heartbeat-seconds = 1\nidle-timeout-seconds = 3\nsend-buffer-soft-limit-bytes = 4194304\n"
      "send-buffer-total-limit-bytes = 33554432\n");
  StartAndMark();
  {
    kivIpcClient source;
    ASSERT_TRUE(OpenSource(source));
    const std::string value(512, 'v');
    for (int i = 0; i < 20000; ++i) {
      // The attributes are spread over 1000 containers of 20 each: c0 gets a0, a1000 up to a19000.
      // No name repeats, so no write replaces another and the replay keeps its full size.
      ASSERT_TRUE(kovaSendSetAttribute(source, "big.c" + std::to_string(i % 1000), "a" + std::to_string(i),
                                          Value(value.c_str()).get()));
    }
    ASSERT_TRUE(source.Flush());
  }
  ServeNormalClient();  // the whole cache, read back
  std::vector<std::unique_ptr<RawPeer>> stalled;
  for (int i = 0; i < 20; ++i) {
    stalled.push_back(RawPeer::ConnectUnix(socket_));
    // HELLO and ACTIVATE go out together without waiting for WELCOME, since reading the answer
    // would already drain the socket.
    ASSERT_TRUE(stalled.back()->Send(Concat({ipctest::Hello("kova-viewer"), ipctest::Activate(2)})));
  }
  const Bytes pong = ipctest::MakeFrame(ipctest::kPong, Writer().U64(1).out);
  const auto deadline = Clock::now() + 90s;
  size_t open = stalled.size();
  while (open > 0 && Clock::now() < deadline) {
    open = 0;
    for (auto& s : stalled) {
      // Liveness frames out, nothing read: the replay waits in the daemon.
      if (::send(s->fd(), pong.data(), pong.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) ++open;
    }
    ServeNormalClient();
  }
  EXPECT_EQ(open, 0u) << "viewers that never read were kept";
  StopAndReport("20 viewers that never read, 20k attributes of 512 bytes (10 MB each)", 500);
}

TEST_F(HostileTest, SourcesWritingAsFastAsTheyCanAreHeldBackAndLoseNothing) {
  WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = false\nwork-queue-limit = 2000\n");
  StartAndMark();
  constexpr int kSources = 8;
  constexpr int kWrites = 20000;
  const std::string path(96 * 4, 'p');  // long paths, as in the attack
  std::string deep;
  // Builds "s0.s1.s2" and so on up to "s95", a path of 96 segments.
  for (int s = 0; s < 96; ++s) deep += (s ? ".s" : "s") + std::to_string(s);
  std::vector<std::thread> sources;
  std::atomic<int> failed{0};
  for (int s = 0; s < kSources; ++s) {
    sources.emplace_back([&, s] {
      kivIpcClient source;
      // An ASSERT here would leave the lambda but not the test, so failures are counted and
      // checked after the join.
      if (!OpenSource(source)) return void(++failed);
      for (int i = 0; i < kWrites; ++i) {
        // Each source has its own container, .w0 to .w7, and a new attribute name per write. All
        // 160000 values must therefore still be in the cache at the end, which makes a lost write
        // countable.
        if (!kovaSendSetAttribute(source, deep + ".w" + std::to_string(s), "a" + std::to_string(i), Value("x").get())) {
          return void(++failed);
        }
      }
      if (!source.Flush()) ++failed;
    });
  }
  std::atomic<bool> done{false};
  // The main thread is blocked in join while the sources write, so the peak has to be sampled from
  // a thread of its own.
  std::thread watcher([&] {
    while (!done) {
      RssKiB();
      std::this_thread::sleep_for(20ms);  // sampling interval of the memory figure
    }
  });
  for (auto& t : sources) t.join();
  ServeNormalClient();
  done = true;
  watcher.join();
  EXPECT_EQ(failed.load(), 0);
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  // Counted as they arrive: every write is in the replay.
  const std::string prefix = "set " + deep + ".w";
  int sets = 0;
  const auto deadline = Clock::now() + 120s;
  while (sets < kSources * kWrites && Clock::now() < deadline && viewer.ReadOne(10000)) {
    sets += viewer.lines().back().rfind(prefix, 0) == 0;
  }
  EXPECT_EQ(sets, kSources * kWrites) << "writes were lost";
  StopAndReport("8 sources writing 96-segment paths", 600);
}

TEST_F(HostileTest, TheSameDropActionRegisteredOverAndOverCostsNothing) {
  StartAndMark();
  // Opened before the container exists, so it sees the mkdir and the rmdir live and not as part of
  // a replay.
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  {
    kivIpcClient source;
    ASSERT_TRUE(OpenSource(source));
    ASSERT_TRUE(kovaSendCreateContainer(source, "job"));
    for (int i = 0; i < 1000000; ++i) {
      ASSERT_TRUE(kovaSendDropContainer(source, "job"));
      if (i % 200000 == 0) ServeNormalClient();
    }
    ASSERT_TRUE(source.Flush());
    ASSERT_TRUE(viewer.WaitFor("mkdir job"));
    ServeNormalClient();
    // Closing the source is what sets off the registered drop; the viewer waits for its rmdir
    // below.
    source.Close();
  }
  ASSERT_TRUE(viewer.WaitFor("rmdir job"));
  EXPECT_EQ(std::count(viewer.lines().begin(), viewer.lines().end(), "rmdir job"), 1);
  // 64 MiB over a million registrations is about 67 bytes each, so keeping even a small record for
  // every repeat would exceed it.
  EXPECT_LT(peak_kib_.load() - baseline_kib_, 64 * 1024) << "memory grew with repeated drop actions";
  StopAndReport("1 M registrations of one drop action", 400);
}

TEST_F(HostileTest, ASizeZeroFrameIsMalformed) {
  StartAndMark();
  auto peer = RawPeer::ConnectUnix(socket_);
  ASSERT_NE(peer, nullptr);
  // The zero size follows a valid HELLO in the same send. The WELCOME read below shows that the
  // HELLO was handled before the bad frame was refused.
  ASSERT_TRUE(peer->Send(Concat({ipctest::Hello("kova-source"), Writer().U32(0).out})));
  RawFrame f;
  ASSERT_TRUE(peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, ipctest::kWelcome);
  EXPECT_EQ(RefusalCode(*peer), 1u);
  ServeNormalClient();
  StopAndReport("size-0 frame", 400);
}

}  // namespace
}  // namespace hostile
