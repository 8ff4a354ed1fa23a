// The asynchronous client connection against the framework's real IPC server
// in this process (handshake, AUTH, packets both ways, TLS with a generated
// CA, the output limits with a reading server) and against a scripted fake
// server (heartbeats, idle timeout and the drain rule, on a clock the test
// drives).
#include "kiv/ipc/client_connection.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "kiv/ipc/frame.h"
#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_daemon.h"
#include "tests/ipc_client/fake_server.h"
#include "tests/ipc_server/test_support.h"
#include "tests/support/manual_clock.h"
#include "tests/support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using kiv::ipc::ClientConnection;
using kiv::ipc::ClientLogin;
using kiv::ipc::ClientTarget;

// Runs an io_context on a thread of its own for the test's lifetime.
class IoThread {
 public:
  // The thread starts last because the members are declared in that order: run() needs io_ to
  // exist, and without the guard it would return at once for lack of work.
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    // Dropping the guard and stopping the context makes run() return even if handlers are still
    // pending; otherwise the join would hang.
    guard_.reset();
    io_.stop();
    thread_.join();
    // Completions already due (the aborted read of a connection that was
    // just closed) still run: a connection holds itself alive while its read
    // is pending and lets go only in that completion.
    io_.restart();
    // After the join these handlers run on the destroying thread. poll() runs what is ready and
    // does not wait for more.
    io_.poll();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// What one connection reported, waited for with deadlines.
struct Seen {
  // Guards the fields below, which the callbacks write while the test thread waits on them.
  std::mutex mutex;
  std::condition_variable changed;
  // Zero stands for "not active yet", and WaitActive relies on that.
  uint32 active_level = 0;
  std::vector<uint32> packets;
  bool closed = false;
  kivIpcError why;
  uint32 writes = 0;  // write completions

  // The callbacks hold a plain pointer to this object, so it must outlive any event the connection
  // can still report.
  kiv::ipc::ClientEvents Events() {
    kiv::ipc::ClientEvents e;
    e.written = [this] { Set([&] { ++writes; }); };
    e.active = [this](uint32 level) { Set([&] { active_level = level; }); };
    e.packet = [this](uint32 number, std::span<const uint8>) { Set([&] { packets.push_back(number); }); };
    e.closed = [this](const kivIpcError& error) {
      Set([&] {
        closed = true;
        why = error;
      });
    };
    return e;
  }
  template <typename F>
  void Set(F f) {
    // The whole update runs under the lock, so a waiter that sees closed also finds the matching
    // error in why.
    std::lock_guard<std::mutex> lock(mutex);
    f();
    changed.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 20s) {
    // The predicate runs with the mutex held. It may read the fields directly, but calling Set or
    // Why from it would deadlock, as the mutex is not recursive.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
  // A close also ends the wait, so a refused connection fails at once instead of using up the 20
  // s.
  bool WaitActive() { return WaitFor([&] { return active_level != 0 || closed; }) && active_level != 0; }
  bool WaitClosed() { return WaitFor([&] { return closed; }); }
  std::string Why() {
    std::lock_guard<std::mutex> lock(mutex);
    return why.Describe().str();
  }
};

// The credentials are filled in even when authenticate is false. The refusal test looks for the
// password in the error text to check that it does not show up there.
ClientLogin Login(const char* endpoint, bool authenticate = false) {
  ClientLogin login;
  login.endpoint = endpoint;
  login.authenticate = authenticate;
  login.ident = "leaf";
  login.password = "s3cret-pw";
  return login;
}

// The callback appends its payload to the buffer it is given and returns true to have the packet
// sent. The result is false when the connection takes no packets, as the tests check before Start
// and after Close.
bool QueueText(ClientConnection& c, uint32 number, const std::string& text) {
  return c.QueuePacket(number, [&](std::vector<uint8>& out) {
    out.insert(out.end(), text.begin(), text.end());
    return true;
  });
}

class ClientConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivSetRunDirectory(dir_.path().c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
  }
  void TearDown() override {
    // The server is null if StartServer was not called or failed early. It is released before the
    // acceptor's handlers and before the settings it was created under are withdrawn.
    if (server_ != nullptr) server_->Release();
    acceptor_.ReleaseHandlers();
    // The override points into this fixture, so it is cleared before settings_ is destroyed.
    kiv::ipc::TEST_SetIpcSettings(nullptr);
  }
  void StartServer(bool tls = false) {
    if (tls) {
      ASSERT_TRUE(testca::WriteCa(dir_.path(), "", "DNS:localhost"));
      // A second, unrelated CA. The server does not use its files; the TLS test hands its
      // certificate to a client that must then reject the server.
      ASSERT_TRUE(testca::WriteCa(dir_.path(), "other-", "DNS:localhost"));
      settings_.tls_certificate = dir_.Sub("server.pem");
      settings_.tls_private_key = dir_.Sub("server-key.pem");
    }
    kiv::ipc::TEST_SetIpcSettings(&settings_);
    ASSERT_TRUE(kivCreateIpcServer("test", &server_));
    ASSERT_TRUE(server_->AttachAcceptor("test", &acceptor_));
    ASSERT_TRUE(server_->EnableLocalListener("conn-test"));
    // Port 0 lets the system pick a free port, which Tcp() asks the server for afterwards.
    ASSERT_TRUE(server_->EnableIpListener(0));
  }
  ClientTarget Unix() {
    ClientTarget t;
    t.unix_path = dir_.Sub("conn-test.sock");
    return t;
  }
  // Needs a started server, since the port is read from it.
  ClientTarget Tcp(const char* host) {
    ClientTarget t;
    t.host = host;
    t.port = server_->GetIpPort();
    return t;
  }

  TempDir dir_;
  kiv::ipc::IpcSettings settings_;
  ipctest::Recorder recorder_;
  ipctest::TestAcceptor acceptor_{recorder_};
  IKIVIpcServer* server_ = nullptr;
  // Declared last and so destroyed first: the io thread is joined while the other members still
  // exist.
  IoThread io_;
};

TEST_F(ClientConnectionTest, OpensAuthenticatesAndExchangesPacketsInOrder) {
  // Set before the server starts, so that the first activation already sends its two packets, the
  // 1000 and 1001 expected below.
  acceptor_.behaviour.send_during_activate = 2;
  StartServer();
  Seen seen;
  auto c = ClientConnection::Create(io_.io(), kivIpcClientOptions{}, seen.Events());
  EXPECT_FALSE(QueueText(*c, 1, "too early"));
  c->Start(Unix(), Login("test", true));
  ASSERT_TRUE(seen.WaitActive()) << seen.Why();
  EXPECT_EQ(seen.active_level, 2u);
  for (uint32 i = 1; i <= 100; ++i) ASSERT_TRUE(QueueText(*c, i, "p" + std::to_string(i)));
  // Waiting for the last packet is enough, because packets arrive in order. The count below then
  // shows that none of the 100 was lost or doubled.
  ASSERT_TRUE(recorder_.WaitForCount("0:packet:100:p100", 1));
  auto events = recorder_.Events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[1], "0:auth:1:leaf:s3cret-pw");
  EXPECT_EQ(events[2], "0:activate:2");
  EXPECT_EQ(recorder_.CountPrefix("0:packet:"), 100u);
  EXPECT_EQ(events.back(), "0:packet:100:p100");  // in the order queued
  // Activation and the arrival of these packets are separate events, so they need a wait of their
  // own.
  ASSERT_TRUE(seen.WaitFor([&] { return seen.packets.size() == 2; }));
  EXPECT_EQ(seen.packets, (std::vector<uint32>{1000, 1001}));

  c->Close();
  ASSERT_TRUE(seen.WaitClosed());
  EXPECT_NE(seen.Why().find("closed by this side"), std::string::npos);
  EXPECT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_FALSE(QueueText(*c, 1, "after close"));
}

TEST_F(ClientConnectionTest, RefusalsEndTheConnectionWithTheServersError) {
  acceptor_.behaviour.refuse_auth = true;
  StartServer();
  struct Case {
    const char* what;
    ClientTarget target;
    ClientLogin login;
    std::string expect;
  };
  ClientTarget nowhere;
  nowhere.unix_path = dir_.Sub("nobody.sock");
  // Each case fails at a later or earlier stage: the first at AUTH, the second at the endpoint
  // name without any AUTH, the third while connecting, where no server can send a code.
  Case cases[] = {
      {"refused login", Unix(), Login("test", true), "kovad code 19"},
      {"unknown endpoint", Unix(), Login("kova-nope"), "kovad code 7"},
      {"nobody listening", nowhere, Login("test"), "Cannot connect to unix:" + dir_.Sub("nobody.sock")},
  };
  for (Case& c : cases) {
    Seen seen;
    auto conn = ClientConnection::Create(io_.io(), kivIpcClientOptions{}, seen.Events());
    conn->Start(c.target, std::move(c.login));
    ASSERT_TRUE(seen.WaitClosed()) << c.what;
    EXPECT_EQ(seen.active_level, 0u) << c.what;
    EXPECT_NE(seen.Why().find(c.expect), std::string::npos) << c.what << ": " << seen.Why();
    EXPECT_EQ(seen.Why().find("s3cret"), std::string::npos) << c.what;
  }
}

TEST_F(ClientConnectionTest, TlsVerifiesTheChainAndTheHostName) {
  StartServer(true);
  struct Case {
    const char* what;
    std::string ca;
    const char* host;
    bool opens;
  };
  // The certificate names localhost alone. The second case breaks the chain with a matching name;
  // the third keeps the right CA but connects by address, so just the name check can fail.
  const Case cases[] = {
      {"chain and name verified", dir_.Sub("ca.pem"), "localhost", true},
      {"another CA", dir_.Sub("other-ca.pem"), "localhost", false},
      {"name not in the certificate", dir_.Sub("ca.pem"), "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    kivIpcClientOptions options;
    options.tls = true;
    // The option holds a bare pointer into the case's string, which lives as long as the table and
    // so outlasts the connection.
    options.tls_ca_file = c.ca.c_str();
    Seen seen;
    auto conn = ClientConnection::Create(io_.io(), options, seen.Events());
    conn->Start(Tcp(c.host), Login("test"));
    if (c.opens) {
      ASSERT_TRUE(seen.WaitActive()) << c.what << ": " << seen.Why();
      ASSERT_TRUE(QueueText(*conn, 7, "over tls"));
      EXPECT_TRUE(recorder_.WaitFor([](const auto& events) {
        return std::find(events.begin(), events.end(), "0:packet:7:over tls") != events.end();
      }));
      conn->Close();
      ASSERT_TRUE(seen.WaitClosed());
    } else {
      ASSERT_TRUE(seen.WaitClosed()) << c.what;
      EXPECT_EQ(seen.active_level, 0u) << c.what;
      EXPECT_NE(seen.Why().find("certificate verification failed"), std::string::npos) << c.what << ": " << seen.Why();
    }
  }
}

TEST_F(ClientConnectionTest, AReadingServerReceivesABurstFarAboveTheSoftLimit) {
  StartServer();
  kivIpcClientOptions options;
  options.send_soft_limit_bytes = 64 * 1024;  // the burst is 300 times that
  Seen seen;
  auto c = ClientConnection::Create(io_.io(), options, seen.Events());
  c->Start(Unix(), Login("test"));
  ASSERT_TRUE(seen.WaitActive()) << seen.Why();
  const std::string data(1000, 'x');
  constexpr uint32 kPackets = 20'000;
  // No call may fail here even though the output can stand far above 64 KiB: the soft limit by
  // itself does not refuse packets while the server keeps reading.
  for (uint32 i = 0; i < kPackets; ++i) ASSERT_TRUE(QueueText(*c, 5, data)) << i << ": " << seen.Why();
  ASSERT_TRUE(QueueText(*c, 6, "end"));
  ASSERT_TRUE(recorder_.WaitForCount("0:packet:6:end", 1, 60s)) << seen.Why();
  EXPECT_EQ(recorder_.CountPrefix("0:packet:5:"), kPackets);
  EXPECT_FALSE(seen.closed);
  c->Close();
  ASSERT_TRUE(seen.WaitClosed());
}

// ---- against the fake server, on a driven clock ------------------------------

class ClientTimingTest : public ::testing::Test {
 protected:
  // The connection takes its time from clock_, so the timeouts move only when a test advances that
  // clock and calls CheckTimers. The handshake comes after Start because the fake server has to
  // answer it. EXPECT is used since ASSERT cannot leave a function that returns a value.
  std::shared_ptr<ClientConnection> Open(kivIpcClientOptions options) {
    auto c = ClientConnection::Create(io_.io(), options, seen_.Events(), clock_.Function());
    ClientTarget target;
    target.unix_path = server_.path();
    c->Start(target, Login("test"));
    EXPECT_TRUE(server_.Handshake());
    EXPECT_TRUE(seen_.WaitActive()) << seen_.Why();
    return c;
  }
  FakeServer server_;
  ManualClock clock_;
  Seen seen_;
  IoThread io_;
};

TEST_F(ClientTimingTest, PingsWhenIdleAnswersPingsAndTimesOutASilentServer) {
  kivIpcClientOptions options;
  options.heartbeat_ms = 10'000;
  options.idle_timeout_ms = 30'000;
  auto c = Open(options);
  FakeFrame f;
  std::vector<uint8> out;
  kiv::ipc::EncodePing(out, 77);
  uint32 writes_before = 0;
  // The count is taken before the PING is written, so the completion of the PONG cannot slip in
  // ahead of it and leave the wait below without an end.
  seen_.Set([&] { writes_before = seen_.writes; });
  server_.Write(out);
  ASSERT_TRUE(server_.Expect(kiv::ipc::FrameKind::kPong, f));
  uint64 token = 0;
  ASSERT_TRUE(kiv::ipc::DecodePing(f.payload, token));
  EXPECT_EQ(token, 77u);
  // The client times its heartbeat from the completion of its last write:
  // let that completion run before the clock moves on.
  ASSERT_TRUE(seen_.WaitFor([&] { return seen_.writes > writes_before; }));

  clock_.Advance(9s);
  c->CheckTimers();
  clock_.Advance(2s);  // 11 s since anything was sent
  c->CheckTimers();
  ASSERT_TRUE(server_.Expect(kiv::ipc::FrameKind::kPing, f));

  // The server's PING was the last thing heard, 11 s ago; at 30 s the
  // connection is given up.
  clock_.Advance(18s);
  // 9 + 2 + 18 = 29 s since the server was last heard, one short of the timeout. The client's own
  // PING does not count as hearing from the server.
  c->CheckTimers();
  // That nothing happens can be checked only by waiting, here 200 ms of real time.
  EXPECT_FALSE(seen_.WaitFor([&] { return seen_.closed; }, 200ms));
  clock_.Advance(1s);
  c->CheckTimers();
  ASSERT_TRUE(seen_.WaitClosed());
  EXPECT_NE(seen_.Why().find("kiv code 5"), std::string::npos) << seen_.Why();
}

TEST_F(ClientTimingTest, OutputLimitsCutAServerThatStoppedReading) {
  struct Case {
    const char* what;
    uint64 soft;
    uint64 hard;
    bool advance_clock;
    const char* expect;
  };
  // Each case sets the other limit to 1 TiB, out of reach, so that the limit under test is the one
  // that cuts.
  const Case cases[] = {
      {"hard limit, at once", 1ull << 40, 4 << 20, false, "output above the hard limit"},
      {"soft limit, after the idle timeout without a drain", 4 << 20, 1ull << 40, true,
       "output above the soft limit and nothing drained"},
  };
  for (const Case& k : cases) {
    // Server and connection are new for each case, while the driven clock is shared and carries on
    // from where it stood.
    FakeServer server;
    Seen seen;
    kivIpcClientOptions options;
    options.send_soft_limit_bytes = k.soft;
    options.send_hard_limit_bytes = k.hard;
    options.heartbeat_ms = 0;
    auto c = ClientConnection::Create(io_.io(), options, seen.Events(), clock_.Function());
    ClientTarget target;
    target.unix_path = server.path();
    c->Start(target, Login("test"));
    ASSERT_TRUE(server.Handshake()) << k.what;
    ASSERT_TRUE(seen.WaitActive()) << k.what;
    // The server reads nothing more: the socket fills, then the buffer.
    const std::string data(64 * 1024, 'x');
    // The soft case queues 8 MiB, twice its limit, and must not be cut while doing so. For the
    // hard case 64 MiB is a ceiling that ends the loop if the 4 MiB limit does not act.
    const uint64 most = k.advance_clock ? 2 * k.soft : 64ull << 20;
    uint64 queued = 0;
    while (queued < most && QueueText(*c, 1, data)) queued += data.size();
    if (k.advance_clock) {
      // Some of the 8 MiB has gone into the socket; what remains must still exceed the soft limit,
      // or the timer would have nothing to act on.
      const uint64 unsent = c->GetUnsentBytes();
      EXPECT_GT(unsent, k.soft) << k.what;
      clock_.Advance(20s);
      c->CheckTimers();
      // The server still talks (so this is no idle timeout): its PING is
      // answered with a PONG that joins the undrained output.
      std::vector<uint8> ping;
      kiv::ipc::EncodePing(ping, 1);
      server.Write(ping);
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      // A changed count shows that the PONG was queued and so the PING was handled. Advancing the
      // clock earlier could make the PING count as heard at 31 s instead of 20 s.
      while (c->GetUnsentBytes() == unsent && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      EXPECT_FALSE(seen.closed) << k.what;
      // Now 31 s have passed without a drain but just 11 s since the PING, so silence cannot be
      // the reason for the cut. At 20 s the connection was still open.
      clock_.Advance(11s);
      c->CheckTimers();
    }
    ASSERT_TRUE(seen.WaitClosed()) << k.what;
    EXPECT_NE(seen.Why().find("kiv code 6"), std::string::npos) << k.what << ": " << seen.Why();
    EXPECT_NE(seen.Why().find(k.expect), std::string::npos) << k.what << ": " << seen.Why();
    if (!k.advance_clock) {
      // The loop must have ended because a packet was refused, not because it reached the ceiling.
      EXPECT_LT(queued, most) << k.what;
    }
  }
}

}  // namespace
