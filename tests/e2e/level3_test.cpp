// API level 3 of kova-viewer and kova-source against a real kovad: a
// viewer's Sync is answered after its whole replay and after every change
// made before it; a source is told of each write the daemon refuses before
// the answer to its next round trip, and keeps its connection. At level 2
// neither sends anything new.
#include <algorithm>

#include "tests/e2e/kovad_fixture.h"
#include "kovacore/packets.h"

namespace {

constexpr uint32 kSynced = static_cast<uint32>(kovaViewerPacket::Synced);
constexpr uint32 kWriteRefused = static_cast<uint32>(kovaSourceNotice::WriteRefused);

// Reads a viewer until Synced(token) arrives, counting the SetAttribute
// packets before it; false on a closed connection, a timeout or a Synced
// with another token.
bool ReadUntilSynced(kivIpcClient& viewer, uint64 token, int& sets, std::vector<std::string>* paths = nullptr) {
  for (;;) {
    uint32 number = 0;
    std::span<const uint8> data;
    if (viewer.Receive(30000, number, data) != kivIpcReceiveStatus::kPacket) return false;
    if (number == kSynced) {
      uint64 got = 0;
      return kovaDecodeSyncPacket(data, got) && got == token;
    }
    if (number != static_cast<uint32>(kovaViewerPacket::SetAttribute)) continue;
    ++sets;
    if (paths != nullptr) {
      kivString path, name;
      bexSmartPointer<IKIVVariant> value;
      create_IKIVVariant(&value);
      if (kovaDecodeSetAttributePacket(data, path, name, value.get())) paths->push_back(path.str() + " " + name.str());
    }
  }
}

TEST_F(KovadTest, SyncedFollowsTheWholeReplayAndEveryEarlierChange) {
  StartDaemon();
  constexpr int kAttributes = 20000;
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  bexSmartPointer<IKIVVariant> value = Value("v");
  for (int i = 0; i < kAttributes; ++i) {
    ASSERT_TRUE(kovaSendSetAttribute(source, "bulk.c" + std::to_string(i % 100), "a" + std::to_string(i), value.get()));
  }
  ASSERT_TRUE(source.RoundTrip());

  kivIpcClient viewer;
  ASSERT_TRUE(viewer.ConnectUnix(socket_.c_str()));
  ASSERT_TRUE(viewer.Open(kKovaViewerEndpoint, kKovaApiLevel, kKovaApiLevelLatest));
  ASSERT_EQ(viewer.GetApiLevel(), 3u);
  // Sent right after activation, while the replay is (or is about to be)
  // under way.
  ASSERT_TRUE(kovaSendSync(viewer, 41));
  ASSERT_TRUE(viewer.Flush());
  // Sets the worker applied after the viewer registered may come twice
  // (live and in the replay); every attribute must have come.
  int sets = 0;
  std::vector<std::string> replayed;
  ASSERT_TRUE(ReadUntilSynced(viewer, 41, sets, &replayed)) << viewer.GetError().Describe().c_str();
  EXPECT_GE(sets, kAttributes);
  std::sort(replayed.begin(), replayed.end());
  replayed.erase(std::unique(replayed.begin(), replayed.end()), replayed.end());
  EXPECT_EQ(replayed.size(), size_t{kAttributes});

  // A change the source made before the Sync was sent reaches the viewer
  // before the Synced, and a second Sync is answered with its own token.
  ASSERT_TRUE(kovaSendSetAttribute(source, "late", "x", value.get()));
  ASSERT_TRUE(source.RoundTrip());
  ASSERT_TRUE(kovaSendSync(viewer, 0xfeedface12345678ull));
  ASSERT_TRUE(viewer.Flush());
  sets = 0;
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntilSynced(viewer, 0xfeedface12345678ull, sets, &seen));
  EXPECT_EQ(seen, std::vector<std::string>{"late x"});
  source.Close();
  viewer.Close();
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

// At level 2 the viewer's packets are ignored as before: a Sync sent ahead
// of a change is never answered, so nothing but the change arrives.
TEST_F(KovadTest, ALevelTwoViewerGetsNoSynced) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  ASSERT_EQ(viewer.client().GetApiLevel(), 2u);
  ASSERT_TRUE(kovaSendSync(viewer.client(), 7));
  ASSERT_TRUE(viewer.client().RoundTrip());  // the Sync has been handled
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(source));
  ASSERT_TRUE(kovaSendSetAttribute(source, "after", "x", Value("1").get()));
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(viewer.WaitFor("set after x 1"));
  EXPECT_EQ(viewer.lines(), (std::vector<std::string>{"mkdir after", "set after x 1"}));
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

// The packets that came before the answer to a round trip: each as
// "refused PACKET CODE", anything else as "packet N".
std::vector<std::string> Notices(kivIpcClient& client) {
  std::vector<std::string> out;
  uint32 number = 0;
  std::span<const uint8> data;
  while (client.Receive(0, number, data) == kivIpcReceiveStatus::kPacket) {
    uint32 packet = 0;
    uint32 unreported = 0;
    kivIpcError error;
    if (number == kWriteRefused && kovaDecodeWriteRefusedPacket(data, packet, unreported, error)) {
      out.push_back("refused " + std::to_string(packet) + " " + std::to_string(error.code) + " " + error.text.str());
    } else {
      out.push_back("packet " + std::to_string(number));
    }
  }
  return out;
}

TEST_F(KovadTest, RefusedWritesReachTheSourceBeforeItsRoundTripEndsAndTheConnectionStays) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  for (uint32 level : {3u, 2u}) {
    SCOPED_TRACE("level " + std::to_string(level));
    kivIpcClient source;
    ASSERT_TRUE(source.ConnectUnix(socket_.c_str()));
    ASSERT_TRUE(source.Open(kKovaSourceEndpoint, kKovaApiLevel, level));
    ASSERT_EQ(source.GetApiLevel(), level);
    const std::string n = std::to_string(level);
    ASSERT_TRUE(kovaSendSetAttribute(source, "@x.y", "a", Value("1").get()));
    std::vector<uint8> bad;
    kovaAppendPathNamePacket(bad, "bad", "value");
    bad.push_back(42);  // no such variant tag
    ASSERT_TRUE(source.SendPacket(4, bad.data(), static_cast<uint32>(bad.size())));
    ASSERT_TRUE(kovaSendSetAttribute(source, "good" + n, "value", Value("ok").get()));
    ASSERT_TRUE(source.RoundTrip());
    const std::vector<std::string> notices = Notices(source);
    if (level == 3) {
      EXPECT_EQ(notices, (std::vector<std::string>{
                             "refused 4 41 Write to '@x.y' refused: '@x' is reserved for the daemon and its downlinks",
                             "refused 4 10 Packet SetAttribute could not be decoded"}));
    } else {
      EXPECT_TRUE(notices.empty()) << notices.front();
    }
    EXPECT_TRUE(source.IsConnected());
    ASSERT_TRUE(viewer.WaitFor("set good" + n + " value ok"));
    // The connection goes on: a later write is taken as any other.
    ASSERT_TRUE(kovaSendSetAttribute(source, "later" + n, "value", Value("ok").get()));
    ASSERT_TRUE(source.RoundTrip());
    EXPECT_TRUE(Notices(source).empty());
    ASSERT_TRUE(viewer.WaitFor("set later" + n + " value ok"));
    source.Close();
  }
  for (const std::string& line : viewer.lines()) EXPECT_EQ(line.find("@x"), std::string::npos) << line;
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

}  // namespace
