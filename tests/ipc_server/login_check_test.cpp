// Login checks on a real server over loopback and the local socket, with a
// handler whose check for the ident "slow" blocks until the test lets it
// go (a stand-in for hashing a password): other connections on the same
// I/O thread are served meanwhile, nothing of the checked connection
// overtakes its AUTH, a full queue refuses at once, and a check whose
// connection is gone is never run nor answered. Every wait has a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "tests/ipc_server/server_fixture.h"
#include "tests/support/latch.h"

namespace ipctest {
namespace {

class LoginCheckTest : public IpcServerTest {
 protected:
  void SetUp() override {
    IpcServerTest::SetUp();
    // One I/O thread: whatever the checks did to it, every connection
    // below would feel.
    settings_.io_threads = 1;
    settings_.login_check_threads = 1;
    settings_.login_check_queue = 4;
    acceptor_.behaviour.on_auth = [this](const std::string& ident) {
      if (ident != "slow") return;
      slow_started_.Open();
      slow_release_.Wait();
    };
  }
  void TearDown() override {
    slow_release_.Open();  // releasing the server waits for the check in flight
    IpcServerTest::TearDown();
  }

  // A TCP peer that sent HELLO and AUTH (plus `more`) and read WELCOME.
  std::unique_ptr<RawPeer> StartLogin(const std::string& ident, const Bytes& more = {}) {
    auto peer = Connect("tcp");
    EXPECT_TRUE(peer->Send(Concat({Hello("test"), Auth(1, ident, "pw"), more})));
    RawFrame f;
    EXPECT_TRUE(peer->ReadNonPing(f));
    EXPECT_EQ(f.kind, kWelcome);
    return peer;
  }

  // Waits until the server has taken the AUTH of `ident` (and so queued its
  // check: both happen in one step on the connection's strand).
  bool Taken(TraceCapture& traces, const std::string& ident) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const std::string line = "ident '" + ident + "'";
    while (!traces.Has(line)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  bool NoEventWith(const std::string& part) {
    for (const std::string& e : recorder_.Events()) {
      if (e.find(part) != std::string::npos) return false;
    }
    return true;
  }

  Latch slow_started_;
  Latch slow_release_;
};

TEST_F(LoginCheckTest, ACheckInProgressHoldsUpNeitherOtherConnectionsNorItsOwnOrder) {
  StartServer();
  // ACTIVATE and a packet travel right behind the AUTH, in the same write.
  auto slow = StartLogin("slow", Concat({Activate(2), Packet(1, "after")}));
  ASSERT_TRUE(slow_started_.Wait());

  // Meanwhile a viewer on the local socket and a TCP peer on the same I/O
  // thread are served as usual, and a login for another ident waits its
  // turn only behind the check, not behind the I/O thread.
  ActivePeer viewer = ConnectActive(1);
  ASSERT_TRUE(viewer.session.IsAttached());
  ASSERT_TRUE(viewer.peer->Send(Packet(3, "viewer")));
  EXPECT_TRUE(recorder_.WaitForCount("1:packet:3:viewer", 1));
  ASSERT_TRUE(viewer.session->SendPacket(9, "to-viewer", 9));
  RawFrame f;
  ASSERT_TRUE(viewer.peer->ReadNonPing(f));
  EXPECT_EQ(f.kind, kPacket);
  auto tcp = Connect("tcp");
  EXPECT_TRUE(tcp->Handshake("test"));

  // Nothing of the slow connection overtook its AUTH.
  for (const std::string& e : recorder_.Events()) {
    if (e.rfind("0:", 0) == 0) {
      EXPECT_EQ(e, "0:auth:1:slow:pw");
    }
  }

  slow_release_.Open();
  ASSERT_TRUE(slow->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk) << "the AUTH's answer";
  ASSERT_TRUE(slow->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk) << "the ACTIVATE's answer";
  ASSERT_TRUE(recorder_.WaitForCount("0:packet:1:after", 1));
  std::vector<std::string> own;
  for (const std::string& e : recorder_.Events()) {
    if (e.rfind("0:", 0) == 0) own.push_back(e);
  }
  EXPECT_EQ(own, (std::vector<std::string>{"0:auth:1:slow:pw", "0:activate:2", "0:packet:1:after"}));
}

TEST_F(LoginCheckTest, AFullQueueRefusesALoginAtOnceAndTheQueuedOnesAreStillAnswered) {
  settings_.login_check_queue = 1;
  StartServer();
  TraceCapture traces;
  kivDebugSetPatterns("kiv.ipc");
  auto slow = StartLogin("slow");
  ASSERT_TRUE(slow_started_.Wait());
  auto queued = StartLogin("queued");
  ASSERT_TRUE(Taken(traces, "queued"));

  // The queue is full while the check still blocks: refused untried.
  auto refused = StartLogin("third");
  WireError e = ExpectErrorFrame(*refused);
  EXPECT_EQ(e.error_class, 3u);
  EXPECT_EQ(e.code, 47u);
  ASSERT_EQ(e.args.size(), 2u);
  EXPECT_EQ(e.args[0], "too many logins waiting to be checked");
  EXPECT_GT(std::stoll(e.args[1]), 0);
  EXPECT_TRUE(refused->WaitClosed());
  kivDebugSetPatterns("");
  EXPECT_TRUE(traces.Has("refused untried: 1 login checks are waiting already"));

  slow_release_.Open();
  RawFrame f;
  ASSERT_TRUE(slow->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  ASSERT_TRUE(queued->ReadNonPing(f));
  EXPECT_EQ(f.kind, kOk);
  EXPECT_TRUE(NoEventWith("third")) << "the refused login was checked";
}

TEST_F(LoginCheckTest, DeadlinesRunWhileACheckWaitsAndACutConnectionsCheckIsNeverRun) {
  settings_.activate_timeout_ms = 300;
  StartServer();
  TraceCapture traces;
  kivDebugSetPatterns("kiv.ipc");
  auto slow = StartLogin("slow", Activate(2));
  ASSERT_TRUE(slow_started_.Wait());
  auto late = StartLogin("late", Activate(2));
  ASSERT_TRUE(Taken(traces, "late"));
  kivDebugSetPatterns("");

  // Both miss the activation deadline while their checks are busy or
  // queued: neither is held open for them.
  for (RawPeer* peer : {slow.get(), late.get()}) {
    WireError e = ExpectErrorFrame(*peer);
    EXPECT_EQ(e.code, 5u);
    EXPECT_TRUE(peer->WaitClosed());
  }
  slow_release_.Open();
  StopServer();  // waits for the check in flight; the queued one is gone
  EXPECT_EQ(recorder_.Count("0:auth:1:slow:pw"), 1u);
  EXPECT_TRUE(NoEventWith("late")) << "the check of a closed connection was run";
  EXPECT_TRUE(NoEventWith("activate")) << "a handler was activated after its connection was cut";
  EXPECT_TRUE(NoEventWith("lost"));
}

TEST_F(LoginCheckTest, ReleasingTheServerDropsQueuedChecksAndWaitsForTheOneRunning) {
  StartServer();
  TraceCapture traces;
  kivDebugSetPatterns("kiv.ipc");
  auto slow = StartLogin("slow", Activate(2));
  ASSERT_TRUE(slow_started_.Wait());
  auto a = StartLogin("queued-a", Activate(2));
  auto b = StartLogin("queued-b", Activate(2));
  ASSERT_TRUE(Taken(traces, "queued-a") && Taken(traces, "queued-b"));
  kivDebugSetPatterns("");

  IKIVIpcServer* server = server_;
  server_ = nullptr;
  auto released = std::async(std::launch::async, [server] { server->Release(); });
  for (RawPeer* peer : {slow.get(), a.get(), b.get()}) EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(released.wait_for(0ms), std::future_status::timeout)
      << "the server was released while a handler's check was still running";
  slow_release_.Open();
  ASSERT_EQ(released.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(recorder_.Count("0:auth:1:slow:pw"), 1u);
  EXPECT_TRUE(NoEventWith("queued-")) << "a queued check ran after its connection closed";
  EXPECT_TRUE(NoEventWith("activate"));
  // The fixture's teardown checks that no handler outlived the server.
}

}  // namespace
}  // namespace ipctest
