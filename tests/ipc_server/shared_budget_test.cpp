// The budgets all peers share: connections not yet activated, divided
// fairly between addresses, and the memory unfinished input frames hold.
// Attackers connect from other loopback addresses (127.0.0.2, 127.0.0.3),
// so that one test machine plays several peers.
#include <sys/ioctl.h>

#include <atomic>
#include <deque>
#include <thread>

#include "kiv/ipc/server_core.h"
#include "tests/ipc_server/server_fixture.h"

namespace ipctest {
namespace {

using kiv::ipc::TEST_InputBufferedTotal;

class SharedBudgetTest : public IpcServerTest {
 protected:
  std::unique_ptr<RawPeer> ConnectFrom(const std::string& source) {
    return RawPeer::ConnectTcpFrom(source, "127.0.0.1", server_->GetIpPort());
  }

  // A peer from `source` that said HELLO and was welcomed, and then waits:
  // the server has counted it as pending once this returns.
  std::unique_ptr<RawPeer> Welcomed(const std::string& source) {
    auto peer = ConnectFrom(source);
    RawFrame f;
    if (peer == nullptr || !peer->Send(Hello("test")) || !peer->ReadNonPing(f) || f.kind != kWelcome) {
      ADD_FAILURE() << "no WELCOME for a peer from " << source;
    }
    return peer;
  }

  // Until the handler of connection `n` has been given packet `number`.
  bool WaitForPacket(size_t n, uint32 number) {
    const std::string prefix = std::to_string(n) + ":packet:" + std::to_string(number) + ":";
    return recorder_.WaitFor([&](const std::vector<std::string>& events) {
      for (const std::string& e : events) {
        if (e.compare(0, prefix.size(), prefix) == 0) return true;
      }
      return false;
    });
  }

  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
};

// Keeps re-opening silent connections from `source` (the oldest closed
// when `keep` are open) until told to stop.
class SilentFlood {
 public:
  SilentFlood(std::string source, uint16 port, size_t keep)
      : thread_([this, source = std::move(source), port, keep] {
          std::deque<std::unique_ptr<RawPeer>> open;
          while (!stop_.load()) {
            if (auto peer = RawPeer::ConnectTcpFrom(source, "127.0.0.1", port)) open.push_back(std::move(peer));
            ++opened_;
            if (open.size() > keep) open.pop_front();
            std::this_thread::sleep_for(1ms);  // pacing, about a thousand a second
          }
        }) {}
  ~SilentFlood() {
    stop_.store(true);
    thread_.join();
  }
  uint64 opened() const { return opened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64> opened_{0};
  std::thread thread_;
};

TEST_F(SharedBudgetTest, TwoAddressesReopeningSilentConnectionsCannotKeepAThirdOut) {
  settings_.max_pending_connections = 16;
  settings_.max_pending_per_address = 8;
  settings_.hello_timeout_ms = 60'000;  // the silent ones hold their places
  StartServer();
  TraceCapture traces;
  SilentFlood from2("127.0.0.2", server_->GetIpPort(), 64);
  SilentFlood from3("127.0.0.3", server_->GetIpPort(), 64);
  // Both attackers are at their share (their further connections refused).
  ASSERT_TRUE(WaitUntil([&] {
    return traces.Has("from tcp:127.0.0.2:") && traces.Has("from tcp:127.0.0.3:") &&
           traces.Has("(max-pending-per-address)");
  })) << "the flood never filled its shares";
  // And well past them: the viewers below meet a flood under way.
  ASSERT_TRUE(WaitUntil([&] { return from2.opened() + from3.opened() > 40; })) << "the flood did not run";

  constexpr int kViewers = 20;
  int served = 0;
  for (int i = 0; i < kViewers; ++i) {
    auto viewer = Connect("tcp");
    if (viewer != nullptr && viewer->Handshake("test")) ++served;
  }
  EXPECT_EQ(served, kViewers);
}

TEST_F(SharedBudgetTest, TheOldestPendingConnectionOfTheBiggestHolderIsCutForANewcomer) {
  settings_.max_pending_connections = 5;
  settings_.max_pending_per_address = 4;
  settings_.hello_timeout_ms = 60'000;
  settings_.activate_timeout_ms = 60'000;
  StartServer();
  TraceCapture traces;
  std::vector<std::unique_ptr<RawPeer>> from2, from3;
  for (int i = 0; i < 3; ++i) from2.push_back(Welcomed("127.0.0.2"));
  for (int i = 0; i < 2; ++i) from3.push_back(Welcomed("127.0.0.3"));

  auto newcomer = Connect("tcp");
  ASSERT_TRUE(newcomer->Handshake("test"));

  const WireError cut = ExpectErrorFrame(*from2[0]);
  EXPECT_EQ(cut.error_class, 3u);
  EXPECT_EQ(cut.code, 44u);
  ASSERT_EQ(cut.args.size(), 1u);
  EXPECT_NE(cut.args[0].find("max-pending-connections"), std::string::npos) << cut.args[0];
  EXPECT_NE(cut.args[0].find("from 127.0.0.2"), std::string::npos) << cut.args[0];
  EXPECT_TRUE(from2[0]->WaitClosed());
  // The others were left alone: each still activates.
  for (auto* group : {&from2, &from3}) {
    for (size_t i = group == &from2 ? 1 : 0; i < group->size(); ++i) {
      RawFrame f;
      ASSERT_TRUE((*group)[i]->Send(Activate(2)));
      ASSERT_TRUE((*group)[i]->ReadNonPing(f));
      EXPECT_EQ(f.kind, kOk);
    }
  }
  size_t warnings = 0;
  for (const std::string& line : traces.Lines()) {
    if (line.find("WARNING: cutting tcp:127.0.0.2:") != std::string::npos &&
        line.find("the oldest from 127.0.0.2") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

// A PACKET frame of `data_bytes` and the first `sent` bytes of it.
Bytes PartOfPacket(uint32 number, size_t data_bytes, size_t sent) {
  Bytes frame = Packet(number, std::string(data_bytes, 'p'));
  frame.resize(sent);
  return frame;
}
Bytes RestOfPacket(uint32 number, size_t data_bytes, size_t sent) {
  Bytes frame = Packet(number, std::string(data_bytes, 'p'));
  return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(sent), frame.end());
}

constexpr uint64 kMiB = 1024 * 1024;

// Bytes written to a local socket that its reader has not taken yet.
int UnreadBytes(int fd) {
  int n = 0;
  return ::ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

TEST_F(SharedBudgetTest, TheConnectionHoldingTheLargestUnfinishedFrameIsCutWhenTheTotalIsPassed) {
  settings_.max_frame_bytes = 1 * kMiB;
  settings_.receive_total_limit_bytes = 3 * kMiB;
  settings_.frame_timeout_ms = 60'000;
  StartServer();
  TraceCapture traces;
  // Slack for one growth of a buffer between the charge and the cut.
  const uint64 bound = settings_.receive_total_limit_bytes + settings_.max_frame_bytes;

  ActivePeer big = ConnectActive(0);
  ASSERT_TRUE(big.peer->Send(PartOfPacket(1, kMiB - 16, 900 * 1024)));
  ASSERT_TRUE(WaitUntil([] { return TEST_InputBufferedTotal() >= 900 * 1024; }));

  constexpr size_t kSmall = 5;
  constexpr size_t kSmallData = 400 * 1024;
  constexpr size_t kSmallSent = 300 * 1024;
  std::vector<ActivePeer> small;
  for (size_t i = 0; i < kSmall; ++i) {
    small.push_back(ConnectActive(i + 1));
    const uint64 before = TEST_InputBufferedTotal();
    ASSERT_TRUE(small.back().peer->Send(PartOfPacket(7, kSmallData, kSmallSent)));
    ASSERT_TRUE(WaitUntil([&] { return TEST_InputBufferedTotal() != before; }));
    EXPECT_LE(TEST_InputBufferedTotal(), bound);
  }

  const WireError e = ExpectErrorFrame(*big.peer);
  EXPECT_EQ(e.error_class, 3u);
  EXPECT_EQ(e.code, 46u);
  ASSERT_EQ(e.args.size(), 1u);
  EXPECT_NE(e.args[0].find("receive-buffer-total-limit-bytes (3145728)"), std::string::npos) << e.args[0];
  EXPECT_NE(e.args[0].find("an unfinished frame of 921600 bytes"), std::string::npos) << e.args[0];
  EXPECT_TRUE(big.peer->WaitClosed());
  EXPECT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_TRUE(traces.Has("WARNING: disconnecting unix: an unfinished frame of 921600 bytes"));
  EXPECT_TRUE(traces.Has("cutting unix, whose unfinished frame holds the most"));

  // The others go on: their frames complete and are handled, and what they
  // held is given back.
  for (size_t i = 0; i < kSmall; ++i) {
    ASSERT_TRUE(small[i].peer->Send(RestOfPacket(7, kSmallData, kSmallSent)));
  }
  for (size_t i = 0; i < kSmall; ++i) {
    EXPECT_TRUE(WaitForPacket(i + 1, 7)) << "connection " << i + 1;
    EXPECT_EQ(recorder_.Count(std::to_string(i + 1) + ":lost"), 0u);
  }
  EXPECT_TRUE(WaitUntil([] { return TEST_InputBufferedTotal() == 0; })) << TEST_InputBufferedTotal();
}

TEST_F(SharedBudgetTest, ManyConnectionsHoldingLargeUnfinishedFramesStayUnderTheTotal) {
  settings_.max_frame_bytes = 1 * kMiB;
  settings_.receive_total_limit_bytes = 4 * kMiB;
  settings_.frame_timeout_ms = 60'000;
  StartServer();
  TraceCapture traces;
  const uint64 bound = settings_.receive_total_limit_bytes + settings_.max_frame_bytes;
  constexpr size_t kPeers = 24;
  constexpr size_t kData = kMiB - 16;
  constexpr size_t kSent = 700 * 1024;
  std::vector<ActivePeer> peers;
  uint64 highest = 0;
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(ConnectActive(i));
    // A peer cut while it still sends sees its write fail: that is fine.
    peers.back().peer->Send(PartOfPacket(3, kData, kSent));
    highest = std::max(highest, TEST_InputBufferedTotal());
  }
  // Settled once the server has read every byte of each peer still open
  // (nothing waits in its socket) or cut it.
  const auto lost = [&](size_t i) { return recorder_.Count(std::to_string(i) + ":lost") == 1; };
  ASSERT_TRUE(WaitUntil([&] {
    highest = std::max(highest, TEST_InputBufferedTotal());
    for (size_t i = 0; i < kPeers; ++i) {
      if (!lost(i) && UnreadBytes(peers[i].peer->fd()) != 0) return false;
    }
    return true;
  }));
  EXPECT_LE(highest, bound);
  EXPECT_LE(TEST_InputBufferedTotal(), settings_.receive_total_limit_bytes);

  // The survivors complete their frames (a cut may still be on its way to
  // one of them); the cut ones were told why.
  for (size_t i = 0; i < kPeers; ++i) {
    if (!lost(i)) peers[i].peer->Send(RestOfPacket(3, kData, kSent));
  }
  size_t completed = 0, cut = 0;
  for (size_t i = 0; i < kPeers; ++i) {
    const std::string packet = std::to_string(i) + ":packet:3:";
    const std::string gone = std::to_string(i) + ":lost";
    EXPECT_TRUE(recorder_.WaitFor([&](const std::vector<std::string>& events) {
      for (const std::string& e : events) {
        if (e == gone || e.compare(0, packet.size(), packet) == 0) return true;
      }
      return false;
    })) << i;
    if (lost(i)) {
      ++cut;
      EXPECT_EQ(ExpectErrorFrame(*peers[i].peer).code, 46u) << i;
    } else {
      ++completed;
    }
  }
  EXPECT_GE(cut, kPeers - 5);
  EXPECT_GE(completed, 1u);
  EXPECT_TRUE(WaitUntil([] { return TEST_InputBufferedTotal() == 0; })) << TEST_InputBufferedTotal();
}

}  // namespace
}  // namespace ipctest
