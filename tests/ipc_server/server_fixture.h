// The fixture of the IPC server tests: a server with a Unix and a TCP
// listener in a fresh run directory, settings set by each test, a recording
// acceptor, and a check that no component survives the server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "tests/ipc_server/test_support.h"

namespace ipctest {

inline constexpr const char* kLocalEndpoint = "org.example.test.kova";

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kova-ipc-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    run_dir_ = pattern;
    kivSetRunDirectory(run_dir_.c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    settings_.heartbeat_ms = 60'000;
    settings_.idle_timeout_ms = 60'000;
    kivClearLastError();
    baseline_components_ = kivComponent::LiveCount();
  }

  void TearDown() override {
    StopServer();
    acceptor_.ReleaseHandlers();
    kiv::ipc::TEST_SetIpcSettings(nullptr);
    kivClearLastError();
    EXPECT_EQ(kivComponent::LiveCount(), baseline_components_) << "components survived the server";
    std::error_code ec;
    std::filesystem::remove_all(run_dir_, ec);
  }

  void StartServer() {
    kiv::ipc::TEST_SetIpcSettings(&settings_);
    ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
    ASSERT_TRUE(server_->AttachAcceptor("kovad", &acceptor_));
    ASSERT_TRUE(server_->EnableLocalListener(kLocalEndpoint));
    ASSERT_TRUE(server_->EnableIpListener(0));
    ASSERT_NE(server_->GetIpPort(), 0);
  }

  void StopServer() {
    if (server_ != nullptr) server_->Release();
    server_ = nullptr;
  }

  std::string SocketPath() { return run_dir_ + "/" + kLocalEndpoint + ".sock"; }

  std::unique_ptr<RawPeer> Connect(const std::string& transport = "unix") {
    auto peer = transport == "unix" ? RawPeer::ConnectUnix(SocketPath())
                                    : RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort());
    EXPECT_NE(peer, nullptr);
    return peer;
  }

  // The handler opened for the n-th connection (0-based), once it exists.
  TestHandler* HandlerAt(size_t n) {
    recorder_.WaitFor([&](const auto&) { return acceptor_.Handlers().size() > n; });
    auto handlers = acceptor_.Handlers();
    return handlers.size() > n ? handlers[n] : nullptr;
  }

  // A peer activated on "test" as the n-th connection, and the server's
  // session to it (empty when either failed).
  struct ActivePeer {
    std::unique_ptr<RawPeer> peer;
    bexSmartPointer<IKIVIpcSession> session;
  };
  ActivePeer ConnectActive(size_t n) {
    ActivePeer active;
    active.peer = Connect();
    if (active.peer == nullptr || !active.peer->Handshake("test")) {
      ADD_FAILURE() << "connection " << n << " was not activated";
      return active;
    }
    TestHandler* handler = HandlerAt(n);
    EXPECT_NE(handler, nullptr);
    if (handler != nullptr) active.session.AttachNew(handler->Session());
    EXPECT_TRUE(active.session.IsAttached());
    return active;
  }

  // Output limits small enough that a peer which stops reading reaches the
  // hard limit within a few hundred KiB, and no idle cut meanwhile.
  void StartServerWithSmallOutputLimits() {
    settings_.send_soft_limit_bytes = 128 * 1024;
    settings_.send_hard_limit_bytes = 256 * 1024;
    settings_.idle_timeout_ms = 60'000;
    StartServer();
  }

  // Two activated TCP peers and the server's sessions to them: one the test
  // lets fall behind (it stops reading) and one that reads.
  struct StalledAndReader {
    std::unique_ptr<RawPeer> stalled;
    std::unique_ptr<RawPeer> reader;
    bexSmartPointer<IKIVIpcSession> to_stalled;
    bexSmartPointer<IKIVIpcSession> to_reader;
  };
  StalledAndReader ConnectStalledAndReader() {
    StalledAndReader peers;
    peers.stalled = Connect("tcp");
    EXPECT_TRUE(peers.stalled != nullptr && peers.stalled->Handshake("test"));
    peers.reader = Connect("tcp");
    EXPECT_TRUE(peers.reader != nullptr && peers.reader->Handshake("test"));
    TestHandler* first = HandlerAt(0);
    TestHandler* second = HandlerAt(1);
    EXPECT_TRUE(first != nullptr && second != nullptr);
    if (first != nullptr && second != nullptr) {
      peers.to_stalled.AttachNew(first->Session());
      peers.to_reader.AttachNew(second->Session());
    }
    return peers;
  }

  std::string run_dir_;
  kiv::ipc::IpcSettings settings_;
  Recorder recorder_;
  TestAcceptor acceptor_{recorder_};
  IKIVIpcServer* server_ = nullptr;
  uint64 baseline_components_ = 0;
};

// Reads the next frame, which must be ERROR, and decodes its error record.
inline WireError ExpectErrorFrame(RawPeer& peer) {
  RawFrame f;
  WireError error;
  EXPECT_TRUE(peer.ReadNonPing(f));
  EXPECT_EQ(f.kind, kError);
  Reader r{f.payload};
  EXPECT_TRUE(ReadWireError(r, error));
  return error;
}

// Trace lines written while a test runs.
class TraceCapture {
 public:
  TraceCapture() {
    kivDebugSetStderr(false);
    TEST_kivDebugSetObserver(&TraceCapture::Observe, this);
  }
  ~TraceCapture() {
    TEST_kivDebugSetObserver(nullptr, nullptr);
    kivDebugSetStderr(true);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Has(const std::string& part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void Observe(void* user, uint32, const char* line) {
    auto* self = static_cast<TraceCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ipctest
