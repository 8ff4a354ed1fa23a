// kovacore:uplink-conn against a fake upstream: the framework's IPC server
// in this process with a recording kova-uplink handler. Log-in and
// activation, forwarding in order, dropping while disconnected, loss and
// reconnection with back-off, the clear-text rule, TLS, the join on release,
// and no password in any trace line.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include "kiv/ipc/ipc_settings.h"
#include "kovacore/packets.h"
#include "kovacore/uplink_connector.h"
#include "system/kiv_config.h"
#include "system/kiv_daemon.h"
#include "system/kiv_module.h"
#include "system/kiv_variant.h"
#include "system/kova_alert.h"
#include "system/kova_uplink.h"
#include "tests/ipc_server/test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace std::chrono_literals;
// A distinctive string, so that finding it in a trace line can only mean a leak. The recorder's
// auth event must contain it, which shows it did reach the upstream.
constexpr const char* kPassword = "pw-Zq81-never-traced";

// Records the connector's callbacks ("connected:7", "lost:7") and counts
// the references the connector holds on it.
class TestContext final : public IKOVAUplinkContext {
 public:
  // The fixture owns this object, so Release() only counts down and never deletes. The count
  // starts at 0 and can still be read once the connector has gone: 0 then means every AddRef was
  // matched.
  explicit TestContext(ipctest::Recorder& recorder) : recorder_(recorder) {}
  uint32 AddRef() override { return ++refs_; }
  uint32 Release() override { return --refs_; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  void uplinkConnectionLost(uint32 cookie) override { Note("lost:" + std::to_string(cookie)); }
  void uplinkConnected(uint32 cookie) override { Note("connected:" + std::to_string(cookie)); }

  uint32 refs() const { return refs_; }
  // A test sets this at the point after which no callback may come; Note() then counts any that
  // does in late_calls. Both are atomic because callbacks may run on another thread while the test
  // reads them.
  std::atomic<bool> released{false};
  std::atomic<int> late_calls{0};

 private:
  // A late event is counted and still recorded, so waits on the recorder behave the same either
  // way.
  void Note(const std::string& event) {
    if (released) ++late_calls;
    recorder_.Add(event);
  }
  ipctest::Recorder& recorder_;
  std::atomic<uint32> refs_{0};
};

// The range constructor keeps NUL bytes, which length prefixes are full of, so packets compare
// byte for byte.
std::string Bytes(const std::vector<uint8>& data) { return std::string(data.begin(), data.end()); }

class UplinkConnTest : public ::testing::Test {
 protected:
  // Run and config directories are a fresh temporary directory, so the only kiv.conf here is one
  // the test writes itself. Delays of 10 to 40 ms let tests that need several retries finish
  // quickly.
  void SetUp() override {
    kivSetRunDirectory(dir_.path().c_str());
    kivSetConfigDirectory(dir_.path().c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    kovacore::UplinkBackoff fast;
    fast.first = 10ms;
    fast.most = 40ms;
    fast.stable = 1h;
    kovacore::TEST_SetUplinkBackoff(&fast);
  }
  // The connector goes first, while the server, acceptor and context it may still be using exist.
  // The process-wide overrides are reset last so that they do not leak into the next test.
  void TearDown() override {
    ReleaseConnector();
    if (server_ != nullptr) server_->Release();
    acceptor_.ReleaseHandlers();
    kiv::ipc::TEST_SetIpcSettings(nullptr);
    kovacore::TEST_SetUplinkBackoff(nullptr);
  }

  // Takes settings_ as it is at this moment, so a test changes limits or certificates before
  // calling. Port 0 lets the system choose a free port, which is read back into port_.
  void StartServer() {
    kiv::ipc::TEST_SetIpcSettings(&settings_);
    ASSERT_TRUE(kivCreateIpcServer("upstream", &server_));
    ASSERT_TRUE(server_->AttachAcceptor("upstream", &acceptor_));
    ASSERT_TRUE(server_->EnableIpListener(0));
    port_ = server_->GetIpPort();
  }
  // The temporary stream closes at the end of the statement, so the file is complete before a
  // connector is created. Each call replaces the earlier contents.
  void WriteKivConf(const std::string& text) { std::ofstream(dir_.Sub("kiv.conf")) << text; }

  // Overwrites conn_, so an earlier connector must have been released or moved out first. The 7 is
  // the cookie that returns in "connected:7" and "lost:7".
  bool CreateConnector(const char* host, uint16 port, const char* password = kPassword) {
    if (!kivCreateComponent("kovacore:uplink-conn", "IKOVAUplinkConnection", reinterpret_cast<void**>(&conn_))) {
      return false;
    }
    return conn_->Initialise(&context_, 7, host, port, "leaf", password);
  }
  // Marks the context released only after Release() has returned, so callbacks during it are not
  // late. The mark stays set: a test that creates another connector and checks late_calls must
  // clear it first.
  void ReleaseConnector() {
    if (conn_ == nullptr) return;
    conn_->Release();
    conn_ = nullptr;
    context_.released = true;
  }
  // The count covers everything recorded since the test began, so waiting for a second session
  // means asking for 2, not 1.
  bool WaitEvent(const std::string& event, size_t count = 1, std::chrono::milliseconds timeout = 20s) {
    return recorder_.WaitForCount(event, count, timeout);
  }

  TempDir dir_;
  kiv::ipc::IpcSettings settings_;
  // Declared before acceptor_ and context_, which are built on it: members are destroyed in
  // reverse order, so the recorder outlives both.
  ipctest::Recorder recorder_;
  ipctest::TestAcceptor acceptor_{recorder_};
  IKIVIpcServer* server_ = nullptr;
  uint16 port_ = 0;
  TestContext context_{recorder_};
  IKOVAUplinkConnection* conn_ = nullptr;
};

bexSmartPointer<IKIVVariant> Text(const char* text) {
  bexSmartPointer<IKIVVariant> v;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not compile in a
  // function that returns one.
  EXPECT_TRUE(create_IKIVVariant(&v));
  v->SetString(text, -1);
  return v;
}

TEST_F(UplinkConnTest, LogsInActivatesReportsAndForwardsPacketsInOrder) {
  StartServer();
  TraceCapture traces;
  ASSERT_TRUE(CreateConnector("127.0.0.1", port_));
  ASSERT_TRUE(WaitEvent("connected:7"));
  auto events = recorder_.Events();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "open:kova-uplink");
  // The leading number is the session: 0 for the first, 1 after a reconnection. Log-in has to come
  // before activation, and the context hears of the connection only after both.
  EXPECT_EQ(events[1], std::string("0:auth:1:leaf:") + kPassword);
  EXPECT_EQ(events[2], "0:activate:2");
  EXPECT_EQ(events[3], "connected:7");

  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText("disk full");
  ASSERT_TRUE(conn_->CreateContainer("sys.disk"));
  ASSERT_TRUE(conn_->SetAttribute("sys.disk", "free", Text("3%").get()));
  ASSERT_TRUE(conn_->RaiseAlert(alert.get()));
  ASSERT_TRUE(conn_->DeleteAttribute("sys.disk", "free"));
  ASSERT_TRUE(conn_->DeleteContainer("sys"));
  EXPECT_FALSE(conn_->RaiseAlert(nullptr));

  // The expected bodies come from the same public packet functions, so this checks packet type,
  // order and unchanged content rather than the encoding itself.
  std::vector<uint8> path, set, raise, unset, remove;
  kovaAppendPathPacket(path, "sys.disk");
  kovaAppendSetAttributePacket(set, "sys.disk", "free", Text("3%").get());
  kovaAppendAlertPacket(raise, alert.get());
  kovaAppendPathNamePacket(unset, "sys.disk", "free");
  kovaAppendPathPacket(remove, "sys");
  const std::vector<std::string> expected = {
      "0:packet:2:" + Bytes(path), "0:packet:4:" + Bytes(set),  "0:packet:5:" + Bytes(raise),
      "0:packet:3:" + Bytes(unset), "0:packet:1:" + Bytes(remove),
  };
  // Four log-in events and five packets make nine.
  ASSERT_TRUE(recorder_.WaitFor([](const auto& e) { return e.size() >= 9; }));
  events = recorder_.Events();
  EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.begin() + 9), expected);

  // Released before the traces are searched, so that the lines written on the way down are
  // searched too.
  ReleaseConnector();
  EXPECT_TRUE(WaitEvent("0:lost"));
  EXPECT_EQ(context_.refs(), 0u) << "the connector is gone and has released its context";
  for (const std::string& line : traces.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

// A burst far larger than one hand-over of staged frames, with a packet too
// large for a frame in its middle: every other packet arrives once, in
// order, and the refused one neither reaches the upstream nor ends the
// connection.
TEST_F(UplinkConnTest, ABurstArrivesCompleteAndInOrderAndOnlyAnOversizedPacketIsRefused) {
  StartServer();
  ASSERT_TRUE(CreateConnector("127.0.0.1", port_));
  ASSERT_TRUE(WaitEvent("connected:7"));
  // Log-in events are already recorded, so packet i is expected at index before + i.
  const size_t before = recorder_.Events().size();
  constexpr int kEach = 15000;  // about 0.5 MB of frames per half
  const auto value = Text("a value of some length");
  // An ASSERT in here leaves only the lambda, not the test; the exact event count further down
  // still catches a half that ended early.
  auto forward_half = [&](int from) {
    for (int i = from; i < from + kEach; ++i) {
      ASSERT_TRUE(conn_->SetAttribute("burst.c", ("n" + std::to_string(i)).c_str(), value.get())) << i;
    }
  };
  forward_half(0);
  const std::string huge(17u * 1024 * 1024, 'x');  // above the 16 MiB frame limit
  EXPECT_FALSE(conn_->SetAttribute("burst.c", "huge", Text(huge.c_str()).get()));
  forward_half(kEach);

  ASSERT_TRUE(recorder_.WaitFor([&](const auto& e) { return e.size() >= before + 2 * kEach; }, 30s));
  const auto events = recorder_.Events();
  // Exactly 30000 new events: the refused packet left none. Names run from n0 to n29999 across
  // both halves, so a lost, repeated or swapped packet shows at the first index that differs.
  ASSERT_EQ(events.size(), before + 2 * kEach);
  for (int i = 0; i < 2 * kEach; ++i) {
    std::vector<uint8> set;
    kovaAppendSetAttributePacket(set, "burst.c", "n" + std::to_string(i), value.get());
    ASSERT_EQ(events[before + i], "0:packet:4:" + Bytes(set)) << i;
  }
  EXPECT_EQ(recorder_.CountPrefix("lost"), 0u);
}

// An upstream that stops reading: the frames staged behind the stalled
// write still reach the connection's output, which is cut at its hard limit
// (never buffered without bound); forwarding then reports false, and the
// connector connects again once the upstream reads.
TEST_F(UplinkConnTest, AStalledUpstreamIsCutAtTheHardLimitAndTheConnectorComesBack) {
  // A hard limit above what one write's worth of staging brings, so that
  // the cut comes from the backlog behind the stalled write.
  settings_.send_soft_limit_bytes = 2 * 1024 * 1024;
  settings_.send_hard_limit_bytes = 4 * 1024 * 1024;
  // The handler runs for every packet, hence a shared future: once the value is set, all waits
  // return at once and the second session is not held up. If an ASSERT leaves the test early,
  // destroying the promise also wakes the reader, so TearDown does not hang on it.
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  acceptor_.behaviour.on_packet = [resumed] { resumed.wait(); };  // the first packet stalls the reader
  StartServer();
  TraceCapture traces;
  ASSERT_TRUE(CreateConnector("127.0.0.1", port_));
  ASSERT_TRUE(WaitEvent("connected:7"));

  // Small packets: each write of the connection carries little, so the
  // socket buffers fill first and the backlog then builds up in the stage.
  const auto value = Text("a small value");
  constexpr int kMost = 400000;  // about 24 MB, beyond the socket buffers and the limit
  int sent = 0;
  for (; sent < kMost; ++sent) {
    // Forwarding turns false once the connection is cut. The check for "lost:7" at every 1024th
    // packet is a second way out, for a loss that a quick reconnection might hide.
    if (!conn_->SetAttribute("stall.c", ("n" + std::to_string(sent)).c_str(), value.get())) break;
    if (sent % 1024 == 0 && recorder_.Count("lost:7") > 0) break;
  }
  EXPECT_TRUE(WaitEvent("lost:7"));
  EXPECT_LT(sent, kMost) << "the backlog was never cut";
  // Only after the loss has been seen, which shows that the cut did not need the upstream to read
  // again. The second session does need it.
  resume.set_value();
  EXPECT_TRUE(WaitEvent("connected:7", 2));
  bool traced = false;
  for (const std::string& line : traces.lines()) traced = traced || line.find("hard limit") != std::string::npos;
  EXPECT_TRUE(traced) << "the cut names the hard limit";
}

TEST_F(UplinkConnTest, DropsWhileDisconnectedReportsLossAndReconnectsByItself) {
  // Nothing listens yet: the connector keeps trying, forwarding is dropped.
  StartServer();
  // The server was started only to learn a free port. It is released so that nothing listens
  // there, and opened again below on the same number, which the connector keeps trying.
  const uint16 port = port_;
  server_->Release();
  server_ = nullptr;
  ASSERT_TRUE(CreateConnector("127.0.0.1", port));
  EXPECT_FALSE(conn_->CreateContainer("dropped"));

  ASSERT_TRUE(kivCreateIpcServer("upstream", &server_));
  ASSERT_TRUE(server_->AttachAcceptor("upstream", &acceptor_));
  ASSERT_TRUE(server_->EnableIpListener(port));
  ASSERT_TRUE(WaitEvent("connected:7"));
  ASSERT_TRUE(conn_->CreateContainer("kept"));
  // The path is a four-byte little-endian length and then the text: 4 and "kept", 8 bytes. The
  // explicit size is needed because the string would otherwise end at the first NUL.
  ASSERT_TRUE(WaitEvent("0:packet:2:" + std::string("\x04\0\0\0kept", 8)));
  // Length 7 is "dropped": the packet refused while disconnected was not kept and sent later.
  EXPECT_EQ(recorder_.CountPrefix("0:packet:2:" + std::string("\x07\0\0\0", 4)), 0u);

  // The upstream ends the session: lost once, then a new session by itself.
  bexSmartPointer<IKIVIpcSession> session;
  // Ended from the upstream's side, so the connector learns of it only through the connection.
  session.AttachNew(acceptor_.Handlers()[0]->Session());
  session->Disconnect();
  ASSERT_TRUE(WaitEvent("lost:7"));
  ASSERT_TRUE(WaitEvent("connected:7", 2));
  EXPECT_EQ(recorder_.Count("lost:7"), 1u);
  ASSERT_TRUE(conn_->CreateContainer("again"));
  EXPECT_TRUE(WaitEvent("1:packet:2:" + std::string("\x05\0\0\0again", 9)));
}

TEST_F(UplinkConnTest, RefusedLoginIsTracedAndRetriedWithoutTheUpstreamsSessionEverActive) {
  // Set before the server starts, so that even the first log-in is refused.
  acceptor_.behaviour.refuse_auth = true;
  StartServer();
  TraceCapture traces;
  ASSERT_TRUE(CreateConnector("127.0.0.1", port_));
  ASSERT_TRUE(WaitEvent("open:kova-uplink", 3));  // tried again and again
  EXPECT_EQ(recorder_.CountPrefix("connected"), 0u);
  EXPECT_FALSE(conn_->SetAttribute("a", "b", nullptr));
  ReleaseConnector();
  bool traced = false;
  for (const std::string& line : traces.lines()) {
    EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    // The port is chosen by the system, so the line is matched in pieces around it.
    if (line.rfind("ERROR uplink 127.0.0.1:", 0) == 0 && line.find("downlink 'leaf'") != std::string::npos &&
        line.find("kovad code 19") != std::string::npos) {
      traced = true;
    }
  }
  EXPECT_TRUE(traced);
  EXPECT_EQ(context_.late_calls, 0);
}

TEST_F(UplinkConnTest, ReleaseJoinsNoCallbackComesAfterIt) {
  StartServer();
  for (int round = 0; round < 5; ++round) {
    // A round released while connecting may or may not have recorded "connected:7", so each round
    // counts from its own starting point.
    const size_t connected = recorder_.Count("connected:7");
    ASSERT_TRUE(CreateConnector("127.0.0.1", port_));
    // Moved out of the fixture so that TearDown does not release it a second time.
    IKOVAUplinkConnection* conn = conn_;
    conn_ = nullptr;
    // Every other round is released while still connecting.
    if (round % 2 == 0) {
      EXPECT_TRUE(WaitEvent("connected:7", connected + 1));
    }
    // Another thread forwards until just before the last reference goes.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; i < 2000 && !stop; ++i) conn->CreateContainer("busy");
    });
    std::this_thread::yield();
    stop = true;
    // Joined before the release, since the writer calls through a pointer that holds no reference
    // of its own.
    writer.join();
    // Set before Release(), unlike in ReleaseConnector(), so a callback that runs while Release()
    // is still joining counts as late as well.
    context_.released = true;
    conn->Release();  // the last reference: stops and joins
    EXPECT_EQ(context_.refs(), 0u) << round;
    EXPECT_EQ(context_.late_calls, 0) << round;
    context_.released = false;
  }
}

TEST(UplinkPolicy, ClearTextPasswordOnlyToLoopbackOrWhenAllowedExplicitly) {
  struct Case {
    const char* host;
    bool tls;
    bool tls_configured;
    bool allowed;
  };
  // Loopback means all of 127.x.x.x, ::1 with or without brackets, the IPv4-mapped form, and
  // "localhost" in any case or with a final dot, but not a longer name that starts with it. In the
  // last row TLS is off but was set explicitly, which counts as permission.
  const Case cases[] = {
      {"127.0.0.1", false, false, true},  {"127.3.4.5", false, false, true},   {"::1", false, false, true},
      {"[::1]", false, false, true},      {"localhost", false, false, true},   {"LocalHost.", false, false, true},
      {"::ffff:127.0.0.1", false, false, true},
      {"10.0.0.7", false, false, false},  {"upstream.example", false, false, false},
      {"localhost.example", false, false, false}, {"0.0.0.0", false, false, false},
      {"10.0.0.7", true, true, true},     {"10.0.0.7", false, true, true},
  };
  for (const Case& c : cases) {
    kivIpcClientOptions options;
    options.tls = c.tls;
    options.tls_configured = c.tls_configured;
    const std::string refusal = kovacore::UplinkLoginRefusal(c.host, 6707, options);
    EXPECT_EQ(refusal.empty(), c.allowed) << c.host << " tls=" << c.tls << " set=" << c.tls_configured;
    // A refusal has to tell the operator which upstream it concerns and which setting decides it.
    if (!c.allowed) {
      EXPECT_NE(refusal.find(std::string(c.host) + ":6707"), std::string::npos) << refusal;
      EXPECT_NE(refusal.find("[ipc-client] tls"), std::string::npos) << refusal;
    }
  }
}

TEST(UplinkPolicy, BackoffDoublesFromTheFirstDelayToTheCapWithJitter) {
  kovacore::UplinkBackoff b;  // 1 s to 30 s
  struct Case {
    uint32 failures;
    double random;
    long long ms;
  };
  // The values follow first * 2^(failures - 1) * (1 + random / 4), cut to whole milliseconds and
  // capped. Three failures at 0.5 give 4000 * 1.125 = 4500; six give 32000, capped to 30000, and
  // jitter does not lift it above the cap. 1000 failures show that the doubling does not overflow.
  const Case cases[] = {{1, 0.0, 1000},  {1, 0.999, 1249}, {2, 0.0, 2000},  {3, 0.5, 4500},
                        {5, 0.0, 16000}, {5, 0.999, 19996}, {6, 0.0, 30000}, {6, 0.9, 30000},
                        {40, 0.0, 30000}, {1000, 0.5, 30000}};
  for (const Case& c : cases) {
    EXPECT_EQ(kovacore::UplinkRetryDelay(b, c.failures, c.random).count(), c.ms)
        << c.failures << " failures, random " << c.random;
  }
}

TEST_F(UplinkConnTest, ClearTextToAnotherHostIsRefusedUntilKivConfAllowsIt) {
  TraceCapture traces;
  // 192.0.2.1 is reserved for documentation: nothing is ever sent there.
  ASSERT_TRUE(CreateConnector("192.0.2.1", 6707));
  const std::string refused = "ERROR uplink 192.0.2.1:6707 (ident 'leaf'): refusing to send the uplink password";
  auto refusals = [&] {
    size_t n = 0;
    for (const std::string& line : traces.lines()) n += line.rfind(refused, 0) == 0;
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (refusals() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_GE(refusals(), 3u) << "keeps retrying and refusing";
  EXPECT_FALSE(conn_->SetAttribute("a", "b", nullptr));
  ReleaseConnector();
  for (const std::string& line : traces.lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;

  // With tls = false written out, the same host is tried in clear.
  WriteKivConf("[ipc-client]\ntls = false\n");
  // Cleared after the first connector is gone, so that the zero refusals expected at the end speak
  // for the second one alone.
  traces.Clear();
  ASSERT_TRUE(CreateConnector("192.0.2.1", 6707));
  const auto until = std::chrono::steady_clock::now() + 20s;
  bool connecting = false;
  while (!connecting && std::chrono::steady_clock::now() < until) {
    // The attempt is enough: this line is traced whether or not the host ever answers.
    for (const std::string& line : traces.lines()) connecting |= line.rfind("Connecting to 192.0.2.1:6707", 0) == 0;
    std::this_thread::yield();
  }
  EXPECT_TRUE(connecting);
  EXPECT_EQ(refusals(), 0u);
}

TEST_F(UplinkConnTest, OverTlsTheUpstreamCertificateIsVerified) {
  // Two authorities, both issuing for localhost. The server uses the first one's certificate, so
  // with other-ca.pem the name matches and only the issuer is wrong.
  ASSERT_TRUE(testca::WriteCa(dir_.path(), "", "DNS:localhost"));
  ASSERT_TRUE(testca::WriteCa(dir_.path(), "other-", "DNS:localhost"));
  settings_.tls_certificate = dir_.Sub("server.pem");
  settings_.tls_private_key = dir_.Sub("server-key.pem");
  StartServer();
  TraceCapture traces;
  WriteKivConf("[ipc-client]\ntls = true\ntls-ca = \"" + dir_.Sub("other-ca.pem") + "\"\n");
  ASSERT_TRUE(CreateConnector("localhost", port_));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : traces.lines()) refused |= line.find("certificate verification failed") != std::string::npos;
    std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
  // No session was opened, so verification failed before any log-in could carry the password.
  EXPECT_EQ(recorder_.CountPrefix("open:"), 0u);
  ReleaseConnector();

  WriteKivConf("[ipc-client]\ntls = true\ntls-ca = \"" + dir_.Sub("ca.pem") + "\"\n");
  ASSERT_TRUE(CreateConnector("localhost", port_));
  ASSERT_TRUE(WaitEvent("connected:7"));
  // One log-in over both connectors: the rejected one contributed none.
  EXPECT_EQ(recorder_.Count(std::string("0:auth:1:leaf:") + kPassword), 1u);
}

}  // namespace
