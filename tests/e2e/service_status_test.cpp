// kovad under a service manager: the status line says what the daemon is
// doing — its start-up steps, then how many viewers and downlinks are
// connected while it runs, then its shutdown steps. A datagram socket stands
// in for the manager's notification socket.
#include <stdlib.h>

#include <algorithm>

#include <gmock/gmock.h>

#include "kovacore/password_hash.h"
#include "tests/e2e/kovad_fixture.h"
#include "tests/host/child_process.h"

namespace {

using hosttest::In;
using hosttest::NotifySocket;
using namespace std::chrono_literals;

class ServiceStatusTest : public KovadTest {
 protected:
  void SetUp() override {
    KovadTest::SetUp();
    ::setenv("NOTIFY_SOCKET", notify_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }

  NotifySocket notify_;
};

TEST_F(ServiceStatusTest, CountsViewersWhileRunningAndHandsTheLineBackForShutdown) {
  StartDaemon();
  ASSERT_TRUE(notify_.WaitFor("READY=1", In(30s)));
  ASSERT_TRUE(notify_.WaitFor("STATUS=Running with 0 viewers and 0 downlinks", In(30s)));

  auto first = std::make_unique<Viewer>();
  ASSERT_TRUE(first->Open(socket_));
  ASSERT_TRUE(notify_.WaitFor("STATUS=Running with 1 viewer and 0 downlinks", In(30s)));
  Viewer second;
  ASSERT_TRUE(second.Open(socket_));
  ASSERT_TRUE(notify_.WaitFor("STATUS=Running with 2 viewers and 0 downlinks", In(30s)));
  first.reset();
  ASSERT_TRUE(notify_.WaitFor("STATUS=Running with 1 viewer and 0 downlinks", In(30s)));

  // The last viewer goes while the daemon shuts down: that change is not
  // announced, the shutdown steps are.
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
  ASSERT_TRUE(notify_.WaitFor("STATUS=Shutting down", In(30s)));
  const auto& messages = notify_.Messages();
  const auto stopping = std::find(messages.begin(), messages.end(), "STOPPING=1");
  ASSERT_NE(stopping, messages.end());
  EXPECT_THAT(std::vector<std::string>(messages.begin(), stopping),
              ::testing::IsSupersetOf({"STATUS=Initialising infrastructure", "STATUS=Loading configuration",
                                       "STATUS=Initialising IPC layer", "READY=1"}));
  std::vector<std::string> after(stopping, messages.end());
  EXPECT_THAT(after, ::testing::Each(::testing::Not(::testing::StartsWith("STATUS=Running"))));
  EXPECT_THAT(after, ::testing::Contains("STATUS=Stopping"));
  EXPECT_THAT(after, ::testing::Contains("STATUS=Shutting down IPC"));
}

TEST_F(ServiceStatusTest, CountsDownlinkSessions) {
  const std::string hash = kovacore::HashPassword("leaf-pass", kovacore::kPasswordHashMinIterations);
  WriteFile(etc_ + "/kovad.conf",
            "[settings]\nip-enabled = false\n[downlinks.leaf]\npassword = \"" + hash + "\"\n");
  StartDaemon();
  ASSERT_TRUE(notify_.WaitFor("STATUS=Running with 0 viewers and 0 downlinks", In(30s)));
  {
    kivIpcClient leaf;
    ASSERT_TRUE(leaf.ConnectUnix(socket_.c_str()) && leaf.Hello(kKovaUplinkEndpoint, 2, 2) &&
                leaf.Authenticate(1, "leaf", "leaf-pass") && leaf.Activate(2))
        << leaf.GetError().Describe().c_str();
    ASSERT_TRUE(notify_.WaitFor("STATUS=Running with 0 viewers and 1 downlink", In(30s)));
  }
  ASSERT_TRUE(notify_.WaitFor("STATUS=Running with 0 viewers and 0 downlinks", In(30s)));
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

}  // namespace
