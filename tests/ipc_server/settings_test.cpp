// The server's settings as kiv.conf gives them: values that take effect,
// values out of range that fall back with a warning, and a file that does
// not parse, which stops the server from being created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_config.h"
#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "tests/ipc_server/test_support.h"

namespace ipctest {
namespace {

// Each test writes a kiv.conf into its own temporary directory and then creates the server,
// because creation is where a broken file is reported. Trace lines go to the fixture through an
// observer, so a test can check for warnings as well as results.
class IpcSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kova-ipc-conf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    kiv::ipc::TEST_SetIpcSettings(nullptr);
    // Copied before the next line replaces it, so that TearDown can put the old directory back for
    // later tests.
    saved_config_dir_ = kivGetConfigDirectory();
    kivSetConfigDirectory(dir_.c_str());
    kivSetRunDirectory(dir_.c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    kivDebugSetStderr(false);
    // The observer holds a raw pointer to this fixture, so TearDown has to unregister it before
    // the fixture is destroyed.
    TEST_kivDebugSetObserver(&IpcSettingsTest::Observe, this);
  }
  void TearDown() override {
    TEST_kivDebugSetObserver(nullptr, nullptr);
    kivDebugSetStderr(true);
    // The server goes before the acceptor's handlers, and before the directory it was given is
    // removed. The pointer is still null when creation failed.
    if (server_ != nullptr) server_->Release();
    acceptor_.ReleaseHandlers();
    kivSetConfigDirectory(saved_config_dir_.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The temporary stream closes at the end of the statement, so the text is written out before the
  // server is created.
  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/kiv.conf") << text; }

  bool Traced(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  static void Observe(void* user, uint32, const char* line) {
    auto* self = static_cast<IpcSettingsTest*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }

  std::string dir_;
  std::string saved_config_dir_;
  Recorder recorder_;
  TestAcceptor acceptor_{recorder_};
  IKIVIpcServer* server_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(IpcSettingsTest, ValuesFromKivConfTakeEffect) {
  WriteConfig(
      "# framework settings\n"
      "[ipc]\n"
      "max-frame-bytes = 4096\n"
      "heartbeat-seconds = 1\n"
      "idle-timeout-seconds = 999999999  # out of range: the default stays\n");
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  ASSERT_TRUE(server_->AttachAcceptor("kovad", &acceptor_));
  ASSERT_TRUE(server_->EnableIpListener(0));
  EXPECT_TRUE(Traced("WARNING: kiv.conf [ipc] idle-timeout-seconds"));

  auto peer = RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->Handshake("test"));
  RawFrame f;
  // ReadFrame is used because ReadNonPing would answer the PING and hide it. Five seconds leave
  // room for the one-second heartbeat.
  ASSERT_TRUE(peer->ReadFrame(f, 5s));  // nothing sent for a second: a PING
  EXPECT_EQ(f.kind, kPing);

  // One kind byte, four number bytes and 4096 data bytes make 4101, which is 5 over the configured
  // limit of 4096.
  ASSERT_TRUE(peer->Send(Packet(1, std::string(4096, 'x'))));  // 4101 bytes after the size
  ASSERT_TRUE(peer->ReadNonPing(f));
  ASSERT_EQ(f.kind, kError);
  Reader r{f.payload};
  WireError e;
  ASSERT_TRUE(ReadWireError(r, e));
  EXPECT_EQ(e.code, 4u);
}

TEST_F(IpcSettingsTest, SharedBudgetsAreReadAndTheInputTotalHoldsTwoLargestFrames) {
  WriteConfig(
      "[ipc]\n"
      "max-frame-bytes = 1048576\n"
      "receive-buffer-total-limit-bytes = 1048576\n"
      "max-pending-per-address = 1\n");
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  ASSERT_TRUE(server_->AttachAcceptor("kovad", &acceptor_));
  ASSERT_TRUE(server_->EnableIpListener(0));
  EXPECT_TRUE(Traced("WARNING: kiv.conf [ipc] receive-buffer-total-limit-bytes is below twice max-frame-bytes; "
                     "raised to 2097152"));
  auto first = RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
  ASSERT_NE(first, nullptr);
  RawFrame f;
  ASSERT_TRUE(first->Send(Hello("test")));
  ASSERT_TRUE(first->ReadNonPing(f));  // WELCOME: counted as pending now
  auto second = RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->ReadNonPing(f));
  ASSERT_EQ(f.kind, kError);
  Reader r{f.payload};
  WireError e;
  ASSERT_TRUE(ReadWireError(r, e));
  EXPECT_EQ(e.code, 44u);
  ASSERT_EQ(e.args.size(), 1u);
  EXPECT_NE(e.args[0].find("max-pending-per-address"), std::string::npos) << e.args[0];
}

TEST_F(IpcSettingsTest, ListenAddressAndRemoteEndpointsAreRead) {
  WriteConfig("[ipc]\nlisten-address = \"127.0.0.2\"\nremote-endpoints = [\"test\"]\n");
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  ASSERT_TRUE(server_->AttachAcceptor("kovad", &acceptor_));
  ASSERT_TRUE(server_->EnableIpListener(0));
  EXPECT_EQ(RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort()), nullptr);
  auto peer = RawPeer::ConnectTcp("127.0.0.2", server_->GetIpPort());
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(peer->Handshake("test"));
}

TEST_F(IpcSettingsTest, MissingFileMeansDefaults) {
  // No kiv.conf is written here. No acceptor is attached either, so the test checks only that a
  // connection opens, without a handshake.
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  ASSERT_TRUE(server_->EnableIpListener(0));
  EXPECT_NE(RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort()), nullptr);
}

TEST_F(IpcSettingsTest, UnparsableFileStopsTheServerFromStarting) {
  // The section header lacks its closing bracket, so the file fails to parse before its listen
  // address can matter.
  WriteConfig("[ipc\nlisten-address = \"0.0.0.0\"\n");
  EXPECT_FALSE(kivCreateIpcServer("kovad", &server_));
  EXPECT_EQ(server_, nullptr);
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  kivString text;
  error->Describe(text);
  EXPECT_NE(text.str().find("kiv.conf"), std::string::npos) << text.str();
}

TEST_F(IpcSettingsTest, BadListenAddressFailsTheListenerWithItsName) {
  WriteConfig("[ipc]\nlisten-address = \"not-an-address\"\n");
  // Creation succeeds because the file parses; the bad address is reported only when the listener
  // is enabled.
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  EXPECT_FALSE(server_->EnableIpListener(0));
  EXPECT_TRUE(Traced("FAILED listening on not-an-address"));
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  EXPECT_EQ(error->GetErrorCode(), 40u);
}

}  // namespace
}  // namespace ipctest
