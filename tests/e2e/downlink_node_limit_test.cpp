// kovad end to end: a downlink that brings more top-level "@" nodes than
// max-downlink-nodes allows is cut with an error that names the limit, and
// every node it brought is deleted; the next login starts afresh.
#include <chrono>
#include <span>

#include "tests/e2e/kovad_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class DownlinkNodeLimitE2eTest : public KovadTest {
 protected:
  void SetUp() override {
    KovadTest::SetUp();
    WriteFile(etc_ + "/kovad.conf",
              "[settings]\nip-enabled = false\nmax-downlink-nodes = 5\n[downlinks.leaf]\npassword = \"leaf-7\"\n");
    WriteFile(etc_ + "/kiv.conf", "[ipc]\nlogin-backoff-seconds = 0\n[trace]\npatterns = \"kova.*\"\n");
  }

  bool Login(kivIpcClient& client) {
    return client.ConnectUnix(socket_.c_str()) && client.Hello(kKovaUplinkEndpoint, 2, 2) &&
           client.Authenticate(1, "leaf", "leaf-7") && client.Activate(2);
  }

  // Reads until the daemon closes `client`, for at most `timeout`.
  static bool WaitClosed(kivIpcClient& client, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    uint32 number = 0;
    std::span<const uint8> data;
    while (std::chrono::steady_clock::now() < deadline) {
      if (client.Receive(200, number, data) == kivIpcReceiveStatus::kClosed) return true;
    }
    return false;
  }
};

TEST_F(DownlinkNodeLimitE2eTest, OneNodeTooManyCutsTheDownlinkAndItsNodesGo) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  ASSERT_TRUE(viewer.WaitFor("set downlink.leaf online false"));

  kivIpcClient leaf;
  ASSERT_TRUE(Login(leaf)) << leaf.GetError().Describe().c_str();
  ASSERT_TRUE(viewer.WaitFor("set downlink.leaf online true"));
  for (int i = 0; i < 5; ++i) {
    const std::string path = "@n" + std::to_string(i) + ".host";
    ASSERT_TRUE(kovaSendSetAttribute(leaf, path.c_str(), "up", Value("yes").get()));
  }
  ASSERT_TRUE(leaf.Flush());
  ASSERT_TRUE(viewer.WaitFor("set @n4.host up yes"));

  ASSERT_TRUE(kovaSendSetAttribute(leaf, "@n5.host", "up", Value("yes").get()));
  ASSERT_TRUE(leaf.Flush());
  ASSERT_TRUE(WaitClosed(leaf, std::chrono::seconds(30)));
  const kivIpcError error = leaf.GetError();
  EXPECT_EQ(error.module, "kovad") << error.Describe().c_str();
  EXPECT_EQ(error.code, 48u) << error.Describe().c_str();
  EXPECT_NE(error.Describe().str().find("max-downlink-nodes"), std::string::npos) << error.Describe().c_str();

  ASSERT_TRUE(viewer.WaitFor("set downlink.leaf online false"));
  const Lines& lines = viewer.lines();
  for (int i = 0; i < 5; ++i) {
    const std::string rmdir = "rmdir @n" + std::to_string(i);
    EXPECT_NE(std::find(lines.begin(), lines.end(), rmdir), lines.end()) << rmdir;
  }
  for (const std::string& line : lines) EXPECT_EQ(line.find("@n5"), std::string::npos) << line;

  // The next login may bring as many again.
  kivIpcClient again;
  ASSERT_TRUE(Login(again)) << again.GetError().Describe().c_str();
  ASSERT_TRUE(kovaSendSetAttribute(again, "@m0", "up", Value("yes").get()));
  ASSERT_TRUE(again.Flush());
  ASSERT_TRUE(viewer.WaitFor("set @m0 up yes"));
  again.Close();
  viewer.client().Close();
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
  EXPECT_NE(daemon_->output().find("WARNING: downlink <leaf> created more than 5 top-level nodes (max-downlink-nodes)"),
            std::string::npos);
}

}  // namespace
