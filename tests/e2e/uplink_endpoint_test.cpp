// kovad end to end on its kova-uplink endpoint: a client speaking as a
// downstream daemon logs in, feeds its data, and vanishes; the daemon places
// the data under the downlink's root, refuses bad logins with their codes,
// and leaves nothing of a lost downlink behind. No password reaches a trace
// line or the cache.
#include "kovacore/password_hash.h"
#include "tests/e2e/kovad_fixture.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kPassword = "leaf-pass-42";

class UplinkEndpointTest : public KovadTest {
 protected:
  void SetUp() override {
    KovadTest::SetUp();
    const std::string hash = kovacore::HashPassword(kPassword, kovacore::kPasswordHashMinIterations);
    WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = false\n[downlinks.leaf]\npassword = \"" + hash +
                                        "\"\nroot-path = \"site1\"\n[downlinks.plain]\npassword = \"plain-pass-7\"\n");
    // Every trace line of the daemon, so the test can search them all; no
    // login back-off, so each attempt below is checked and gets its own code.
    WriteFile(etc_ + "/kiv.conf", "[ipc]\nlogin-backoff-seconds = 0\n[trace]\npatterns = \"kova.*\"\n");
  }

  // A client logged in as a downlink; false with the server's error.
  bool Login(kivIpcClient& client, const char* ident, const char* password, uint32 type = 1) {
    return client.ConnectUnix(socket_.c_str()) && client.Hello(kKovaUplinkEndpoint, 2, 2) &&
           client.Authenticate(type, ident, password) && client.Activate(2);
  }
};

TEST_F(UplinkEndpointTest, DownlinkDataIsPlacedUnderItsRootAndGoesWithIt) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  ASSERT_TRUE(viewer.WaitFor("set downlink.leaf online false"));

  kivIpcClient leaf;
  ASSERT_TRUE(Login(leaf, "leaf", kPassword)) << leaf.GetError().Describe().c_str();
  ASSERT_TRUE(viewer.WaitFor("set downlink.leaf online true"));

  ASSERT_TRUE(kovaSendCreateContainer(leaf, "cpu"));
  ASSERT_TRUE(kovaSendSetAttribute(leaf, "cpu", "load", Value("0.7").get()));
  ASSERT_TRUE(kovaSendSetAttribute(leaf, "@deep.host", "up", Value("yes").get()));  // from the leaf's own downlinks
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText("disk full");
  alert->SetOrigin("disk.c");
  ASSERT_TRUE(kovaSendRaiseAlert(leaf, alert.get()));
  ASSERT_TRUE(kovaSendDeleteAttribute(leaf, "cpu", "load"));
  ASSERT_TRUE(leaf.Flush());
  ASSERT_TRUE(viewer.WaitFor("unset @site1.cpu load"));
  EXPECT_EQ(Lines(viewer.lines().end() - 8, viewer.lines().end()),
            (Lines{"mkdir @site1", "mkdir @site1.cpu", "set @site1.cpu load 0.7", "mkdir @deep", "mkdir @deep.host",
                   "set @deep.host up yes", "alert disk full", "unset @site1.cpu load"}));

  // The connection vanishes: everything it brought goes, then its status.
  leaf.Abort();
  ASSERT_TRUE(viewer.WaitFor("set downlink.leaf online false"));
  const Lines& lines = viewer.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rmdir @site1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "rmdir @deep"), lines.end());

  // Nothing of it is left: a fresh viewer's replay has no "@" node.
  Viewer fresh;
  ASSERT_TRUE(fresh.Open(socket_));
  ASSERT_TRUE(fresh.WaitFor("set downlink.plain prefix @plain"));
  for (const std::string& line : fresh.lines()) {
    EXPECT_NE(line.substr(line.find(' ') + 1, 1), "@") << line;  // the path, not the value
  }
  // It may come back.
  kivIpcClient again;
  ASSERT_TRUE(Login(again, "leaf", kPassword)) << again.GetError().Describe().c_str();
  ASSERT_TRUE(fresh.WaitFor("set downlink.leaf online true"));
  again.Close();
  viewer.client().Close();
  fresh.client().Close();
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

TEST_F(UplinkEndpointTest, BadLoginsAreRefusedWithTheirCodesAndNoPasswordIsTraced) {
  StartDaemon();
  struct Case {
    const char* ident;
    const char* password;
    uint32 type;
    uint32 code;
  };
  const Case cases[] = {
      {"nobody", kPassword, 1, 19},  // as a wrong password: idents cannot be probed
      {"leaf", "leaf-pass-43", 1, 19},
      {"plain", "plain-pass-8", 1, 19},
      {"leaf", kPassword, 2, 14},
  };
  for (const Case& c : cases) {
    kivIpcClient client;
    EXPECT_FALSE(Login(client, c.ident, c.password, c.type)) << c.ident;
    EXPECT_EQ(client.GetError().code, c.code) << client.GetError().Describe().c_str();
    EXPECT_STREQ(client.GetError().module, "kovad");
  }
  // Activation without a login.
  {
    kivIpcClient client;
    ASSERT_TRUE(client.ConnectUnix(socket_.c_str()) && client.Hello(kKovaUplinkEndpoint, 2, 2));
    EXPECT_FALSE(client.Activate(2));
    EXPECT_EQ(client.GetError().code, 15u);
  }
  // A second session while the first is active: 20, and the first goes on.
  kivIpcClient first;
  ASSERT_TRUE(Login(first, "plain", "plain-pass-7"));
  kivIpcClient second;
  EXPECT_FALSE(Login(second, "plain", "plain-pass-7"));
  EXPECT_EQ(second.GetError().code, 20u);
  ASSERT_TRUE(kovaSendSetAttribute(first, "x", "y", Value("z").get()));
  ASSERT_TRUE(first.Flush());
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  EXPECT_TRUE(viewer.WaitFor("set @plain.x y z"));
  for (const std::string& line : viewer.lines()) {
    for (const char* secret : {"pass-4", "pass-7", "pass-8"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  first.Close();
  viewer.client().Close();
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
  const std::string& output = daemon_->output();
  EXPECT_NE(output.find("FAIL Downlink <leaf> password does not match"), std::string::npos);
  EXPECT_NE(output.find("WARNING: Downlink <plain> password is stored in clear"), std::string::npos);
  for (const char* secret : {"pass-4", "pass-7", "pass-8"}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
