// Attacks on what all peers of a real kovad share: the connections not yet
// activated (silent ones re-opened from two other loopback addresses) and
// the memory unfinished frames hold (many sources each sending most of a
// largest frame after ACTIVATE).
#include <atomic>
#include <deque>
#include <thread>

#include "tests/hostile/hostile_fixture.h"

namespace hostile {
namespace {

using ipctest::Bytes;
using ipctest::RawPeer;
using ipctest::Writer;

TEST_F(HostileTest, SilentConnectionsReopenedFromTwoAddressesKeepNoViewerOut) {
  EnableTcp();
  StartAndMark();
  std::atomic<bool> stop{false};
  std::atomic<uint64> opened{0};
  // Each attacker keeps every connection open until the daemon closes it
  // (its HELLO deadline, or a cut) and opens a new one every millisecond.
  auto flood = [&](const char* source) {
    std::deque<std::unique_ptr<RawPeer>> open;
    while (!stop.load()) {
      if (auto peer = RawPeer::ConnectTcpFrom(source, "127.0.0.1", port_)) {
        open.push_back(std::move(peer));
        ++opened;
      }
      for (auto it = open.begin(); it != open.end();) {
        it = PeerClosed((*it)->fd()) ? open.erase(it) : it + 1;
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread from2(flood, "127.0.0.2"), from3(flood, "127.0.0.3");
  // The flood has filled both addresses' shares once the daemon refuses
  // them for it.
  const auto filled = Clock::now() + 20s;
  while (daemon_->output().find("(max-pending-per-address)") == std::string::npos && Clock::now() < filled) {
    ServeNormalClient();
  }
  EXPECT_NE(daemon_->output().find("(max-pending-per-address)"), std::string::npos) << "the flood never filled a share";

  // Viewers come one after another for as long as the flood opens a few
  // hundred more connections.
  const uint64 flood_start = opened.load();
  int tried = 0, served = 0;
  const auto viewers_end = Clock::now() + 60s;
  while ((tried < 30 || opened.load() < flood_start + 300) && Clock::now() < viewers_end) {
    ++tried;
    auto viewer = RawPeer::ConnectTcp("127.0.0.1", port_);
    if (viewer != nullptr && viewer->Handshake("kova-viewer")) ++served;
  }
  ServeNormalClient();
  stop.store(true);
  from2.join();
  from3.join();
  EXPECT_EQ(served, tried);
  EXPECT_GE(opened.load(), flood_start + 300) << "the flood did not run";
  std::printf("FIGURE %d of %d TCP viewers served while %llu silent connections were opened\n", served, tried,
              static_cast<unsigned long long>(opened.load()));
  StopAndReport("silent connections re-opened from two addresses", 400);
}

TEST_F(HostileTest, UnfinishedLargeFramesAfterActivateStayUnderTheInputTotal) {
  WriteKivConf("receive-buffer-total-limit-bytes = 67108864\n");
  StartAndMark();
  // A SetAttribute packet announced at 16 MiB, all but its last MiB sent.
  Bytes frame = Writer().U32(16 * 1024 * 1024 - 1).U8(ipctest::kPacket).U32(4).out;
  frame.resize(15 * 1024 * 1024, 'f');
  constexpr size_t kPeers = 40;
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (size_t i = 0; i < kPeers; ++i) {
    peers.push_back(RawPeer::ConnectUnix(socket_));
    ASSERT_NE(peers.back(), nullptr) << i;
    ASSERT_TRUE(peers.back()->Handshake("kova-source")) << i;
  }
  std::vector<std::thread> senders;
  std::atomic<size_t> done{0};
  for (size_t t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (size_t i = t; i < peers.size(); i += 4) {
        SendUntilRefused(peers[i]->fd(), frame, Clock::now() + 20s);
        ++done;
      }
    });
  }
  const auto deadline = Clock::now() + 60s;
  while (done.load() < kPeers && Clock::now() < deadline) ServeNormalClient();
  for (auto& t : senders) t.join();
  ServeNormalClient();
  size_t cut = 0;
  for (auto& p : peers) cut += PeerClosed(p->fd()) ? 1 : 0;
  // 64 MiB holds a few frames of this size as their buffers grow (each up
  // to 32 MiB); the rest are cut with kiv 46. Without the bound the frames
  // would hold over 1 GiB.
  EXPECT_GE(cut, kPeers - 4);
  EXPECT_LT(cut, kPeers) << "every frame was cut, not only the largest";
  EXPECT_NE(daemon_->output().find("receive-buffer-total-limit-bytes (67108864)"), std::string::npos);
  std::printf("FIGURE %zu of %zu connections holding unfinished 16 MiB frames cut\n", cut, kPeers);
  peers.clear();
  ServeNormalClient();
  StopAndReport("40 unfinished 16 MiB frames after ACTIVATE", 640);
}

}  // namespace
}  // namespace hostile
