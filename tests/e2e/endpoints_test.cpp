// kovad end to end: real daemon, real client connections on its local
// socket. Sources write, viewers see every change; refusals carry their
// codes; a viewer that stops reading is cut off without hurting the others.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/e2e/kovad_fixture.h"
#include "tests/support/addresses.h"
#include "kovacore/packets.h"

namespace {

using Lines = std::vector<std::string>;

TEST_F(KovadTest, EverySourcePacketReachesTheViewerAsItsNotification) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_)) << viewer.client().GetError().Describe().c_str();
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  ASSERT_TRUE(kovaSendCreateContainer(source, "app.box"));
  ASSERT_TRUE(kovaSendSetAttribute(source, "app.box", "colour", Value("blue").get()));
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText("hot");
  ASSERT_TRUE(kovaSendRaiseAlert(source, alert.get()));
  ASSERT_TRUE(kovaSendDeleteAttribute(source, "app.box", "colour"));
  ASSERT_TRUE(kovaSendDeleteContainer(source, "app"));
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(viewer.WaitFor("rmdir app"));
  EXPECT_EQ(viewer.lines(), (Lines{"mkdir app", "mkdir app.box", "set app.box colour blue", "alert hot",
                                   "unset app.box colour", "rmdir app"}));
  source.Close();
  viewer.client().Close();
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

// A change that arrives alone is applied by the thread that read it when
// the worker is idle; container changes and alerts always go through the
// worker's queue. Whichever way each takes, the viewer sees them in the
// order the source sent them: first one at a time (each seen before the
// next is sent), then all flushed one by one without waiting, then in one
// write.
TEST_F(KovadTest, LoneChangesAndQueuedOnesReachTheViewerInTheOrderSent) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  Lines expected;
  size_t seen = 0;
  auto round = [&](int r, bool wait_each, bool flush_each) {
    const std::string n = std::to_string(r);
    const std::string box = "app.c" + n;
    auto step = [&](bool sent, std::string line) {
      ASSERT_TRUE(sent);
      expected.push_back(std::move(line));
      if (flush_each) {
        ASSERT_TRUE(source.Flush());
      }
      if (wait_each) {
        ASSERT_TRUE(viewer.WaitFor(expected.back()));
        ASSERT_EQ(viewer.lines().size(), ++seen);
      }
    };
    step(kovaSendCreateContainer(source, box), "mkdir " + box);
    step(kovaSendSetAttribute(source, box, "x", Value(n.c_str()).get()), "set " + box + " x " + n);
    alert->SetText(("a" + n).c_str());
    step(kovaSendRaiseAlert(source, alert.get()), "alert a" + n);
    step(kovaSendSetAttribute(source, box, "x", Value((n + "b").c_str()).get()), "set " + box + " x " + n + "b");
    step(kovaSendDeleteAttribute(source, box, "x"), "unset " + box + " x");
    step(kovaSendDeleteContainer(source, box), "rmdir " + box);
  };
  ASSERT_TRUE(kovaSendCreateContainer(source, "app"));
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(viewer.WaitFor("mkdir app"));
  expected.push_back("mkdir app");
  seen = 1;
  for (int r = 0; r < 100 && !HasFailure(); ++r) round(r, r < 5, r < 50);
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(viewer.WaitFor("rmdir app.c99"));
  EXPECT_EQ(viewer.lines(), expected);
}

TEST_F(KovadTest, NewViewerGetsTheWholeCacheThenLiveChanges) {
  StartDaemon();
  Viewer first;  // sees every write go in before the second viewer joins
  ASSERT_TRUE(first.Open(socket_));
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  for (int i = 0; i < 100; ++i) kovaSendSetAttribute(source, "fleet.h" + std::to_string(i), "up", Value("yes").get());
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(first.WaitForCount("set fleet.h", 100));

  Viewer second;
  ASSERT_TRUE(second.Open(socket_));
  EXPECT_TRUE(second.WaitForCount("set fleet.h", 100));
  // The replay creates every container before its attributes.
  EXPECT_EQ(second.lines().front(), "mkdir fleet");
  kovaSendSetAttribute(source, "fleet", "live", Value("1").get());
  ASSERT_TRUE(source.Flush());
  EXPECT_TRUE(second.WaitFor("set fleet live 1"));
  EXPECT_TRUE(first.WaitFor("set fleet live 1"));
}

// A viewer that joins in the middle of a burst receives the state, then
// every later change of each attribute once and in order: per attribute it
// sees a suffix of the values written, each after the one before (the
// value current at its replay may come twice, as a change and as state).
TEST_F(KovadTest, ViewerJoiningDuringABurstGetsTheStateThenEveryLaterChangeInOrder) {
  StartDaemon();
  Viewer first;
  ASSERT_TRUE(first.Open(socket_));
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  constexpr int kContainers = 50;
  constexpr int kWrites = 40000;
  Viewer second;
  for (int i = 0; i < kWrites; ++i) {
    ASSERT_TRUE(kovaSendSetAttribute(source, "burst.c" + std::to_string(i % kContainers), "n",
                                     Value(std::to_string(i).c_str()).get()));
    if (i % 500 == 499) {
      ASSERT_TRUE(source.Flush());
    }
    if (i == kWrites / 2) {
      ASSERT_TRUE(second.Open(socket_));
    }
  }
  ASSERT_TRUE(source.Flush());
  for (Viewer* viewer : {&first, &second}) {
    for (int c = 0; c < kContainers; ++c) {
      const int last = kWrites - kContainers + c;
      ASSERT_TRUE(viewer->WaitFor("set burst.c" + std::to_string(c) + " n " + std::to_string(last)));
    }
  }
  for (Viewer* viewer : {&first, &second}) {
    std::vector<std::vector<int>> seen(kContainers);
    for (const std::string& line : viewer->lines()) {
      int c = 0;
      int value = 0;
      if (std::sscanf(line.c_str(), "set burst.c%d n %d", &c, &value) != 2) continue;
      ASSERT_TRUE(c >= 0 && c < kContainers) << line;
      std::vector<int>& values = seen[static_cast<size_t>(c)];
      if (!values.empty() && values.back() == value) continue;  // the state after the same change
      if (!values.empty()) {
        ASSERT_EQ(value, values.back() + kContainers) << "burst.c" << c << ": a change lost or out of order";
      }
      values.push_back(value);
    }
    for (int c = 0; c < kContainers; ++c) {
      ASSERT_FALSE(seen[static_cast<size_t>(c)].empty()) << c;
      EXPECT_EQ(seen[static_cast<size_t>(c)].back(), kWrites - kContainers + c);
    }
    if (viewer == &first) {
      // The first viewer was there from the start: it saw every write.
      for (int c = 0; c < kContainers; ++c) EXPECT_EQ(seen[static_cast<size_t>(c)].front(), c);
    }
  }
}

TEST_F(KovadTest, DropActionsRunAtDisconnectAttributesBeforeContainers) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  {
    kivIpcClient source;
    ASSERT_TRUE(OpenSource(source));
    kovaSendSetAttribute(source, "job", "state", Value("running").get());
    kovaSendSetAttribute(source, "keep", "owner", Value("me").get());
    kovaSendDropContainer(source, "job");
    kovaSendDropAttribute(source, "keep", "owner");
    ASSERT_TRUE(source.Flush());
    ASSERT_TRUE(viewer.WaitFor("set keep owner me"));
    source.Close();
  }
  ASSERT_TRUE(viewer.WaitFor("rmdir job"));
  const Lines& lines = viewer.lines();
  const auto unset = std::find(lines.begin(), lines.end(), "unset keep owner");
  const auto rmdir = std::find(lines.begin(), lines.end(), "rmdir job");
  ASSERT_NE(unset, lines.end());
  EXPECT_LT(unset, rmdir);
}

TEST_F(KovadTest, RefusalsCarryTheirClassCodeAndText) {
  StartDaemon();
  {
    kivIpcClient client;
    ASSERT_TRUE(client.ConnectUnix(socket_.c_str()));
    EXPECT_FALSE(client.Hello("kova-nope", 2, 2));
    const kivIpcError error = client.GetError();
    EXPECT_EQ(error.error_class, 2u);
    EXPECT_STREQ(error.module, "kovad");
    EXPECT_EQ(error.code, 7u);
    ASSERT_EQ(error.arguments.size(), 1u);
    EXPECT_STREQ(error.arguments[0], "kova-nope");
    EXPECT_NE(std::string(error.text.c_str()).find("kova-nope"), std::string::npos) << error.text.c_str();
  }
  for (const char* endpoint : {kKovaSourceEndpoint, kKovaViewerEndpoint}) {
    kivIpcClient client;
    ASSERT_TRUE(client.ConnectUnix(socket_.c_str()));
    ASSERT_TRUE(client.Hello(endpoint, 2, 2));
    // An ident of its own: a refused login puts its ident in back-off, and
    // the next AUTH for it would be refused untried (kiv 47).
    EXPECT_FALSE(client.Authenticate(1, endpoint, "secret"));
    EXPECT_EQ(client.GetError().code, 8u) << endpoint;
    EXPECT_EQ(client.GetError().error_class, 1u) << endpoint;
  }
  struct Case {
    const char* endpoint;
    uint32 code;
  };
  for (Case c : {Case{kKovaSourceEndpoint, 9}, Case{kKovaViewerEndpoint, 11}}) {
    kivIpcClient client;
    ASSERT_TRUE(client.ConnectUnix(socket_.c_str()));
    ASSERT_TRUE(client.Open(c.endpoint));
    std::vector<uint8> reply;
    EXPECT_FALSE(client.Transaction(1, 4, nullptr, 0, reply));
    EXPECT_EQ(client.GetError().code, c.code) << c.endpoint;
    EXPECT_TRUE(client.IsConnected()) << c.endpoint;  // a refused transaction keeps the connection
  }
}

TEST_F(KovadTest, MalformedPacketIsDroppedAndTheConnectionKeepsWorking) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  std::vector<uint8> bad;
  kovaAppendPathNamePacket(bad, "bad", "value");
  bad.push_back(42);  // no such variant tag
  ASSERT_TRUE(source.SendPacket(4, bad.data(), static_cast<uint32>(bad.size())));
  const uint8 truncated[] = {9, 0, 0, 0, 'x'};
  ASSERT_TRUE(source.SendPacket(2, truncated, sizeof truncated));
  ASSERT_TRUE(kovaSendSetAttribute(source, "good", "value", Value("ok").get()));
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(viewer.WaitFor("set good value ok"));
  EXPECT_EQ(viewer.lines(), (Lines{"mkdir good", "set good value ok"}));
  EXPECT_TRUE(source.IsConnected());
}

TEST_F(KovadTest, ViewerThatStopsReadingIsCutOffWhileAnotherKeepsReceiving) {
  WriteFile(etc_ + "/kiv.conf",
            "[ipc]\nmax-frame-bytes = 65536\nsend-buffer-soft-limit-bytes = 262144\nsend-buffer-hard-limit-bytes = 4194304\n");
  StartDaemon();
  kivIpcClientOptions quiet;
  quiet.heartbeat_ms = 0;
  kivIpcClient stalled(quiet);  // connects, then never reads
  ASSERT_TRUE(stalled.ConnectUnix(socket_.c_str()));
  ASSERT_TRUE(stalled.Open(kKovaViewerEndpoint));
  Viewer reader;
  ASSERT_TRUE(reader.Open(socket_));

  // The reader reads on a thread of its own for the whole run, as a real
  // viewer does; the writer keeps at most a few thousand notifications
  // ahead of it, so a busy machine slows both instead of cutting the reader.
  std::atomic<int> read{0};
  std::atomic<bool> reader_done{false};
  std::thread reading([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && !reader.closed()) {
      if (!reader.ReadOne(1000)) continue;
      read.store(static_cast<int>(reader.lines().size()), std::memory_order_relaxed);
      if (reader.lines().back() == "set load done yes") {
        reader_done = true;
        return;
      }
    }
  });

  kivIpcClient source;
  EXPECT_TRUE(OpenSource(source));
  const std::string big(200, 'x');
  // About 13 MB of notifications per viewer: far past the stalled viewer's
  // cap.
  constexpr int kWrites = 60000;
  for (int i = 0; i < kWrites; ++i) {
    kovaSendSetAttribute(source, "load.c" + std::to_string(i % 100), "v" + std::to_string(i), Value(big.c_str()).get());
    if (i % 1000 == 999) {
      EXPECT_TRUE(source.Flush());
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (read.load(std::memory_order_relaxed) < i - 4000 && !reader.closed() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  kovaSendSetAttribute(source, "load", "done", Value("yes").get());
  EXPECT_TRUE(source.Flush());
  reading.join();
  EXPECT_TRUE(reader_done);
  EXPECT_FALSE(reader.closed()) << reader.client().GetError().Describe().c_str();
  int sets = 0;
  for (const auto& line : reader.lines()) sets += line.rfind("set load.c", 0) == 0;
  EXPECT_EQ(sets, kWrites);

  // The daemon gave up on the stalled viewer: reading now ends in a closed
  // connection instead of the whole stream.
  int received = 0;
  kivIpcReceiveStatus status;
  do {
    uint32 number;
    std::span<const uint8> data;
    status = stalled.Receive(10000, number, data);
    received += status == kivIpcReceiveStatus::kPacket;
  } while (status == kivIpcReceiveStatus::kPacket);
  EXPECT_EQ(status, kivIpcReceiveStatus::kClosed);
  EXPECT_LT(received, kWrites);
  EXPECT_TRUE(daemon_->WaitForOutput("WARNING: disconnecting", std::chrono::seconds(30))) << daemon_->output();
}

// Listening on every interface, the daemon lets a peer on another host
// reach only the uplink endpoint; the others look to it like names that do
// not exist, while local clients still open them.
TEST_F(KovadTest, PeersOnOtherHostsReachOnlyTheUplinkEndpoint) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  const uint16 port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = true\nip-port = " + std::to_string(port) + "\n");
  WriteFile(etc_ + "/kiv.conf", "[ipc]\nlisten-address = \"0.0.0.0\"\n");
  StartDaemon();
  for (const char* endpoint : {kKovaSourceEndpoint, kKovaViewerEndpoint, "kova-nope"}) {
    kivIpcClient remote;
    ASSERT_TRUE(remote.ConnectTcp(address.c_str(), port)) << remote.GetError().text.c_str();
    EXPECT_FALSE(remote.Hello(endpoint, 2, 2)) << endpoint;
    const kivIpcError error = remote.GetError();
    EXPECT_EQ(error.error_class, 2u) << endpoint;
    EXPECT_STREQ(error.module, "kovad") << endpoint;
    EXPECT_EQ(error.code, 7u) << endpoint;
    ASSERT_EQ(error.arguments.size(), 1u) << endpoint;
    EXPECT_STREQ(error.arguments[0], endpoint);
  }
  kivIpcClient remote;
  ASSERT_TRUE(remote.ConnectTcp(address.c_str(), port));
  EXPECT_TRUE(remote.Hello(kKovaUplinkEndpoint, 2, 2)) << remote.GetError().text.c_str();
  kivIpcClient local;
  ASSERT_TRUE(local.ConnectTcp("127.0.0.1", port));
  EXPECT_TRUE(local.Hello(kKovaSourceEndpoint, 2, 2)) << local.GetError().text.c_str();
}

TEST_F(KovadTest, StopsCleanlyWithSourcesAndViewersConnected) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  kovaSendSetAttribute(source, "x", "y", Value("z").get());
  kovaSendDropContainer(source, "x");
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(viewer.WaitFor("set x y z"));
  // Still connected: shutdown must release both handlers and leak nothing
  // (LeakSanitizer turns a leak into a non-zero exit).
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
  EXPECT_FALSE(viewer.ReadOne(5000) && viewer.lines().back() == "never");
}

}  // namespace
