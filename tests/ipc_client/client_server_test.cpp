// kivIpcClient against the framework's real IPC server: a test acceptor
// opens "echo", whose handler counts packets, echoes the ones numbered 99,
// answers transactions and refuses what it is told to refuse. Over the Unix
// socket, over TCP and over TLS with the server's certificate verified.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <thread>

#include "kiv/ipc/frame.h"
#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_config.h"
#include "system/kiv_data.h"
#include "system/kiv_daemon.h"
#include "system/kiv_ipc.h"
#include "system/kiv_ipc_client.h"
#include "system/template/bexSmartPointer.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the IPC server and its client in one process and compares what each side saw. Start builds
// the server from settings_ and attaches the acceptor, which makes a new handler each time "echo"
// is opened. The handler reports packets and lost connections to Counters, where the test body
// waits for them, so its mutex guards the fields and each change notifies. Tests that need other
// settings change settings_ before Start. The last test needs no server: it loads client options
// from a configuration file.
struct Counters {
  std::mutex mutex;
  std::condition_variable changed;
  uint64 packets = 0;
  uint64 bytes = 0;
  uint32 lost = 0;

  void Packet(uint32 size) {
    std::lock_guard<std::mutex> lock(mutex);
    ++packets;
    bytes += size;
    changed.notify_all();
  }
  void Lost() {
    std::lock_guard<std::mutex> lock(mutex);
    ++lost;
    changed.notify_all();
  }
  uint32 LostCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return lost;
  }
  // Waits up to 20 s and returns the predicate's last result, so false means the event did not
  // come in time. The predicate runs with the mutex held: it reads the fields directly and must
  // not call LostCount, which would lock the same mutex again.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), pred);
  }
};

// The server's end of one opened endpoint. Packets and transactions are told apart by number:
// packet 99 is echoed, transaction 0 is refused, and other numbers are just counted or answered.
class EchoHandler final : public kivComponent, public IKIVIpcHandler {
 public:
  explicit EchoHandler(Counters& counters) : counters_(counters) {
    // Both names lead to the same IKIVIpcHandler pointer. The cast picks that base explicitly,
    // since the object has two.
    x_SetInterface("IKIVInterface", static_cast<IKIVIpcHandler*>(this), nullptr);
    x_SetInterface("IKIVIpcHandler", static_cast<IKIVIpcHandler*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING

  int ipcGetEncryptionMode() override { return kivIpcEncryptionListener; }
  int ipcGetCompressionMode() override { return kivIpcCompressionNone; }
  // Clients offer a range of their own and then activate a level inside both: 1 to 5 against 2 to
  // 3 leaves 2 and 3, while 2 to 2 leaves only 2.
  void ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) override {
    min_level = 2;
    max_level = 3;
  }
  // Only type 1 with "down" and "right" passes. A refusal leaves its reason in the last error, and
  // the client gets it as the text for code 19 with the ident filled in.
  bool ipcAuthenticate(const ipc_auth_info& auth) override {
    if (auth.type == 1 && auth.ident == "down" && auth.password == "right") return true;
    kivSetLastError(4, "kovad", 19, auth.ident.c_str());
    return false;
  }
  // Keeps the session for the echoes, so packet 99 can be answered only after activation.
  bool ipcActivate(IKIVIpcSession* session, uint32 api_level) override {
    session_.Attach(session);
    return true;
  }
  void ipcConnectionLost() override { counters_.Lost(); }
  void ipcHandlePacket(uint32 packet, IKIVDataSource* data) override {
    // Taken before the Read below, which uses up what remains; the same size serves the buffer,
    // the echo and the counter.
    uint32 size = data->GetRemaining();
    if (packet == 99) {
      std::vector<uint8> bytes(size);
      data->Read(bytes.data(), size);
      session_->SendPacket(packet, bytes.data(), size);
    }
    // Counted after the echo was sent, so a client may hold the echo before the counter has moved.
    // Tests therefore wait for the count instead of reading it at once.
    counters_.Packet(size);
  }
  // Answers a string with the same string plus " back": "hello" comes back as "hello back".
  // Returning false refuses the transaction, and the connection stays usable.
  bool ipcHandleTransaction(uint32 packet, IKIVDataSource* request, IKIVDataSink* reply) override {
    if (packet == 0) {
      kivSetLastError(1, "kovad", 9);
      return false;
    }
    kivString text;
    if (!request->ReadString(text)) return false;
    text.AppendString(" back");
    return reply->WriteString(text.c_str(), -1);
  }

 private:
  // Private, so code outside the class can neither delete a handler nor put one on the stack; its
  // life is left to reference counting.
  ~EchoHandler() override = default;
  Counters& counters_;
  bexSmartPointer<IKIVIpcSession> session_;
};

class EchoAcceptor final : public IKIVIpcAcceptor {
 public:
  explicit EchoAcceptor(Counters& counters) : counters_(counters) {}
  // The acceptor is a member of the fixture, so counting references would have no effect on its
  // life; the fixed 1 keeps a Release from ever seeming to be the last.
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  // A refused name goes into the last error as the argument of code 7, which is how the client's
  // message can quote 'kova-nothing'.
  bool ipcOpenEndpoint(const char* endpoint, IKIVIpcHandler** handler) override {
    if (std::string_view(endpoint) != "echo") {
      kivSetLastError(2, "kovad", 7, endpoint);
      return false;
    }
    *handler = new EchoHandler(counters_);
    return true;
  }

 private:
  Counters& counters_;
};

// A self-signed certificate for "localhost" and its key, as PEM files.
bool WriteSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  X509* cert = X509_new();
  // X.509 versions are encoded from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from a minute ago, so that a small step of the clock does not make it "not yet valid",
  // until an hour from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // This pointer belongs to the certificate: the entry added through it lands in the certificate
  // itself, and it must not be freed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject is what makes it self-signed, so the name must be complete before it
  // is copied here.
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers all the fields set above.
  bool ok = X509_sign(cert, key, EVP_sha256()) > 0;
  FILE* f = std::fopen(cert_path.c_str(), "w");
  ok = ok && f != nullptr && PEM_write_X509(f, cert) == 1;
  if (f != nullptr) std::fclose(f);
  // Opened even if the certificate could not be written; ok then skips the writing, but the file
  // is still closed and the key and certificate freed.
  f = std::fopen(key_path.c_str(), "w");
  ok = ok && f != nullptr &&
       PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (f != nullptr) std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

class ClientServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivSetRunDirectory(dir_.path().c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    settings_.heartbeat_ms = 10'000;
    settings_.idle_timeout_ms = 30'000;
  }
  void TearDown() override {
    // Null if Start was not called or stopped at an assertion before the server existed.
    if (server_ != nullptr) server_->Release();
    // The settings were installed as a pointer to a member, which must not stay in place once the
    // fixture is gone.
    kiv::ipc::TEST_SetIpcSettings(nullptr);
  }
  void Start(bool tls = false) {
    if (tls) {
      ASSERT_TRUE(WriteSelfSigned(dir_.Sub("cert.pem"), dir_.Sub("key.pem")));
      // A second certificate with the same name but another key. The server never uses it; a
      // client that takes it as its CA must refuse the server.
      ASSERT_TRUE(WriteSelfSigned(dir_.Sub("other.pem"), dir_.Sub("other-key.pem")));
      settings_.tls_certificate = dir_.Sub("cert.pem");
      settings_.tls_private_key = dir_.Sub("key.pem");
    }
    // Installed before the server is created, with the TLS paths already filled in.
    kiv::ipc::TEST_SetIpcSettings(&settings_);
    ASSERT_TRUE(kivCreateIpcServer("test", &server_));
    ASSERT_TRUE(server_->AttachAcceptor("test", &acceptor_));
    ASSERT_TRUE(server_->EnableLocalListener("client-test"));
    // Port 0 lets the system choose a free one; GetIpPort tells which.
    ASSERT_TRUE(server_->EnableIpListener(0));
  }
  // The name has to match the one given to EnableLocalListener, in the run directory set by SetUp.
  std::string SocketPath() { return dir_.Sub("client-test.sock"); }

  TempDir dir_;
  kiv::ipc::IpcSettings settings_;
  // Declared before acceptor_, which is built with a reference to it.
  Counters counters_;
  EchoAcceptor acceptor_{counters_};
  IKIVIpcServer* server_ = nullptr;
};

TEST_F(ClientServerTest, ManyBatchedPacketsArriveAndEchoesComeBack) {
  Start();
  kivIpcClient client;
  ASSERT_TRUE(client.ConnectUnix(SocketPath().c_str())) << client.GetError().Describe();
  kivIpcWelcome welcome;
  ASSERT_TRUE(client.Hello("echo", 1, 5, &welcome)) << client.GetError().Describe();
  EXPECT_EQ(welcome.api_min, 2u);
  EXPECT_EQ(welcome.api_max, 3u);
  EXPECT_EQ(welcome.encryption_mode, 2u);
  ASSERT_TRUE(client.Activate(3)) << client.GetError().Describe();

  constexpr uint32 kCount = 200'000;
  for (uint32 i = 0; i < kCount; ++i) {
    ASSERT_TRUE(client.SendPacket(1, &i, sizeof(i))) << client.GetError().Describe();
  }
  ASSERT_TRUE(client.SendPacket(99, "ping me", 7));
  uint32 number = 0;
  std::span<const uint8> data;
  ASSERT_EQ(client.Receive(20'000, number, data), kivIpcReceiveStatus::kPacket)
      << client.GetError().Describe();
  EXPECT_EQ(number, 99u);
  EXPECT_EQ(std::string(data.begin(), data.end()), "ping me");
  // The batch plus the one echoed packet: 200,001 packets, and 200,000 * 4 + 7 = 800,007 bytes.
  ASSERT_TRUE(counters_.WaitFor([&] { return counters_.packets == kCount + 1; }));
  EXPECT_EQ(counters_.bytes, kCount * 4ull + 7);
  client.Close();
  ASSERT_TRUE(counters_.WaitFor([&] { return counters_.lost == 1; }));
}

TEST_F(ClientServerTest, RefusalsArriveWithTheTextOfTheMessageTable) {
  Start();
  {
    kivIpcClient client;
    ASSERT_TRUE(client.ConnectUnix(SocketPath().c_str()));
    EXPECT_FALSE(client.Open("kova-nothing"));
    kivIpcError e = client.GetError();
    EXPECT_EQ(e.Describe(), "No endpoint named 'kova-nothing' (kovad code 7)");
    EXPECT_EQ(e.error_class, 2u);
    // A refused endpoint ends the connection, unlike the refused transaction below.
    EXPECT_FALSE(client.IsConnected());
  }
  {
    kivIpcClient client;
    ASSERT_TRUE(client.ConnectUnix(SocketPath().c_str()));
    ASSERT_TRUE(client.Hello("echo", 2, 2));
    ASSERT_TRUE(client.Authenticate(1, "down", "right")) << client.GetError().Describe();
    ASSERT_TRUE(client.Activate(2));
    std::vector<uint8> reply;
    std::vector<uint8> request;
    kiv::ipc::AppendString(request, "hello");
    ASSERT_TRUE(client.Transaction(1, 5, request.data(), static_cast<uint32>(request.size()),
                                   reply));
    kivString text;
    kivBufferDataSource source(reply.data(), static_cast<uint32>(reply.size()));
    ASSERT_TRUE(source.ReadString(text));
    EXPECT_EQ(text, "hello back");
    // Number 0 is the one the handler refuses. The successful call after it shows that the refusal
    // cost only this transaction.
    EXPECT_FALSE(client.Transaction(2, 0, nullptr, 0, reply));
    EXPECT_EQ(client.GetError().Describe(),
              "The source endpoint takes no transactions (kovad code 9)");
    EXPECT_TRUE(client.IsConnected());
    EXPECT_TRUE(client.Transaction(3, 5, request.data(), static_cast<uint32>(request.size()),
                                   reply));
  }
  {
    // Last, since a failed login puts the ident in back-off: a login for it
    // right after would be refused untried.
    kivIpcClient client;
    ASSERT_TRUE(client.ConnectUnix(SocketPath().c_str()));
    ASSERT_TRUE(client.Hello("echo", 2, 2));
    EXPECT_FALSE(client.Authenticate(1, "down", "wrong"));
    EXPECT_EQ(client.GetError().Describe(),
              "Login refused for downlink 'down': the ident is not configured here, or its password is missing or wrong (kovad code 19)");
  }
}

// Both sides send a PING every 20 ms and give up after 150 ms of silence. The 600 ms wait spans
// four such timeouts, so kTimeout instead of kClosed shows that the client did not give up, and a
// lost count of 0 that the server did not either.
TEST_F(ClientServerTest, HeartbeatsKeepAnIdleConnectionAliveBothWays) {
  settings_.heartbeat_ms = 20;
  settings_.idle_timeout_ms = 150;
  Start();
  kivIpcClientOptions options;
  options.heartbeat_ms = 20;
  options.idle_timeout_ms = 150;
  kivIpcClient client(options);
  ASSERT_TRUE(client.Connect(("unix:" + SocketPath()).c_str()));
  ASSERT_TRUE(client.Open("echo"));
  uint32 number = 0;
  std::span<const uint8> data;
  // Several idle timeouts long: each side's PINGs keep the other content.
  EXPECT_EQ(client.Receive(600, number, data), kivIpcReceiveStatus::kTimeout)
      << client.GetError().Describe();
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(counters_.LostCount(), 0u);
}

TEST_F(ClientServerTest, TcpAndTlsWithTheCertificateVerified) {
  Start(true);
  const uint16 port = server_->GetIpPort();
  {
    kivIpcClientOptions options;
    options.tls = true;
    // The self-signed certificate serves as its own CA.
    options.tls_ca_file = dir_.Sub("cert.pem").c_str();
    kivIpcClient client(options);
    ASSERT_TRUE(client.ConnectTcp("localhost", port)) << client.GetError().Describe();
    ASSERT_TRUE(client.Open("echo")) << client.GetError().Describe();
    ASSERT_TRUE(client.SendPacket(99, "over tls", 8));
    uint32 number = 0;
    std::span<const uint8> data;
    ASSERT_EQ(client.Receive(10'000, number, data), kivIpcReceiveStatus::kPacket)
        << client.GetError().Describe();
    EXPECT_EQ(std::string(data.begin(), data.end()), "over tls");
  }
  struct Case {
    const char* name;
    std::string ca;
    std::string host;
    std::string server_name;
    std::string expect;
  };
  // Each case departs from the working setup above in one point: the CA, the host connected to,
  // the name to check, or a CA file that was never written.
  const Case cases[] = {
      {"another CA", dir_.Sub("other.pem"), "localhost", "", "certificate verification failed"},
      {"wrong name", dir_.Sub("cert.pem"), "127.0.0.1", "", "certificate verification failed"},
      {"wrong name given", dir_.Sub("cert.pem"), "localhost", "kova.example", "certificate verification failed"},
      {"missing CA file", dir_.Sub("none.pem"), "localhost", "", "cannot load CA file"},
  };
  for (const Case& c : cases) {
    kivIpcClientOptions options;
    options.tls = true;
    options.tls_ca_file = c.ca.c_str();
    options.tls_server_name = c.server_name.c_str();
    kivIpcClient client(options);
    // Verification is part of connecting, so the failure shows here and not first in Open.
    EXPECT_FALSE(client.ConnectTcp(c.host.c_str(), port)) << c.name;
    kivString text = client.GetError().Describe();
    EXPECT_NE(text.str().find(c.expect), std::string::npos) << c.name << ": " << text.c_str();
    EXPECT_NE(text.str().find(":" + std::to_string(port)), std::string::npos) << text.c_str();
  }
  // Plain TCP to a TLS listener does not get through the handshake.
  kivIpcClientOptions plain;
  plain.timeout_ms = 2000;
  kivIpcClient client(plain);
  // Connecting succeeds because plain TCP has nothing to check yet; Open sends the first frames,
  // which the listener cannot read as a TLS handshake.
  ASSERT_TRUE(client.ConnectTcp("127.0.0.1", port));
  EXPECT_FALSE(client.Open("echo"));
}

TEST_F(ClientServerTest, OneThreadReceivesWhileAnotherSends) {
  settings_.heartbeat_ms = 5;  // PINGs and PONGs cross the packets all the time
  Start();
  kivIpcClientOptions options;
  options.heartbeat_ms = 5;
  // A low threshold makes the sender flush often, while the reader is receiving on the same
  // client.
  options.flush_threshold_bytes = 512;
  kivIpcClient client(options);
  ASSERT_TRUE(client.ConnectUnix(SocketPath().c_str()));
  ASSERT_TRUE(client.Open("echo"));
  constexpr uint32 kEchoes = 20'000;
  std::atomic<uint32> echoed{0};
  std::thread reader([&] {
    uint32 expected = 0;
    while (expected < kEchoes) {
      uint32 number = 0;
      std::span<const uint8> data;
      // Any other result, including 20 s without a packet, ends the loop, so the join below
      // returns and the count shows how far it got.
      if (client.Receive(20'000, number, data) != kivIpcReceiveStatus::kPacket) break;
      uint32 value = 0;
      if (number != 99 || data.size() != sizeof(value)) break;
      std::memcpy(&value, data.data(), sizeof(value));
      if (value != expected) break;  // echoes come back in the order sent
      // Published only after the value was checked, so echoed is the length of the correct run
      // from 0.
      echoed = ++expected;
    }
  });
  for (uint32 i = 0; i < kEchoes; ++i) {
    ASSERT_TRUE(client.SendPacket(99, &i, sizeof(i))) << client.GetError().Describe();
    if (i % 1000 == 0) {
      // Counted by the handler but not echoed, so it mixes another packet number into the stream
      // without disturbing the sequence the reader expects.
      ASSERT_TRUE(client.SendPacket(2, "\1\0\0\0x", 5));
    }
  }
  // The reader needs the very last echo, and no later packet would push a partly filled batch out.
  ASSERT_TRUE(client.Flush());
  reader.join();
  EXPECT_EQ(echoed.load(), kEchoes) << client.GetError().Describe();
}

TEST(IpcClientOptions, ReadFromKivConf) {
  TempDir dir;
  kivSetConfigDirectory(dir.path().c_str());
  kivIpcClientOptions options;
  // Set before loading to show that a load leaves alone what the file does not mention, both
  // without a file and with one.
  options.tls_server_name = "kept";
  ASSERT_TRUE(kivLoadIpcClientOptions(options));  // no kiv.conf: defaults
  EXPECT_FALSE(options.tls);
  EXPECT_EQ(options.heartbeat_ms, 10'000u);
  EXPECT_EQ(options.tls_server_name, "kept");

  // The intervals are written in seconds and stored in milliseconds, 3 becoming 3000. They come
  // from [ipc], while the TLS keys are in [ipc-client].
  WriteFile(dir.Sub("kiv.conf"),
            "[ipc]\nheartbeat-seconds = 3\nidle-timeout-seconds = 9\nmax-frame-bytes = 65536\n"
            "[ipc-client]\ntls = true\ntls-ca = \"/etc/kova/ca.pem\"\n");
  ASSERT_TRUE(kivLoadIpcClientOptions(options));
  EXPECT_TRUE(options.tls);
  EXPECT_EQ(options.tls_ca_file, "/etc/kova/ca.pem");
  EXPECT_EQ(options.tls_server_name, "kept");
  EXPECT_EQ(options.heartbeat_ms, 3000u);
  EXPECT_EQ(options.idle_timeout_ms, 9000u);
  EXPECT_EQ(options.max_frame_bytes, 65536u);

  // The section header is not closed, so the load must fail instead of falling back to defaults as
  // it does for an absent file.
  WriteFile(dir.Sub("kiv.conf"), "[ipc-client\ntls = ");
  EXPECT_FALSE(kivLoadIpcClientOptions(options));
  IKIVErrorMessage* error = nullptr;
  ASSERT_TRUE(kivGetLastError(&error));
  kivString text;
  error->Describe(text);
  // The caller owns the error object it was handed and releases it once the text is out.
  error->Release();
  EXPECT_NE(text.str().find("kiv.conf"), std::string::npos) << text.c_str();
}

}  // namespace
