// Releasing the server with connections in every state, and the
// listeners' refusals: stale and live socket files, bad names, bad TLS files.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "system/kiv_assert.h"
#include "tests/ipc_server/server_fixture.h"

namespace ipctest {
namespace {

// ---- release -----------------------------------------------------------------------------------

TEST_F(IpcServerTest, ReleaseTellsEveryActivatedHandlerOnceAndRemovesTheSocket) {
  StartServer();
  std::vector<std::unique_ptr<RawPeer>> active;
  // Odd i goes over TCP and even i over the Unix socket, so the three activated peers are unix,
  // tcp, unix and the release has to close both kinds.
  for (int i = 0; i < 3; ++i) {
    active.push_back(Connect(i % 2 ? "tcp" : "unix"));
    ASSERT_TRUE(active.back()->Handshake("test"));
  }
  auto silent = Connect();  // mid-handshake: connected, nothing said
  // This peer sends its hello and reads one reply but goes no further, so it stops between
  // connected and activated. Like the silent one, it must be closed without any handler being
  // told.
  auto welcomed = Connect();
  ASSERT_TRUE(welcomed->Send(Hello("test")));
  RawFrame f;
  ASSERT_TRUE(welcomed->ReadNonPing(f));
  ASSERT_TRUE(std::filesystem::exists(SocketPath()));

  StopServer();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(recorder_.Count(std::to_string(i) + ":lost"), 1u) << i;
  // The activated handlers have ids 0 to 2. An event for id 3 would mean that one of the two
  // unfinished handshakes had reached a handler.
  EXPECT_EQ(recorder_.Count("3:lost"), 0u);
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  for (auto& p : active) EXPECT_TRUE(p->WaitClosed());
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(welcomed->WaitClosed());
  // The handlers are held by the acceptor only: the server let go of them.
  for (TestHandler* h : acceptor_.Handlers()) {
    // The count is only visible through the return value of Release, so take a reference and drop
    // it again: 1 goes to 2 and back to 1. A result of 2 would mean something besides the acceptor
    // still holds the handler.
    h->AddRef();
    EXPECT_EQ(h->Release(), 1u);
  }
}

// Stops the server while four threads send without pause and inbound packets are still arriving.
// The test passes only if the stop completes, the writers can be joined and each handler hears of
// its loss exactly once.
TEST_F(IpcServerTest, ReleaseWhileTrafficFlows) {
  StartServer();
  std::vector<std::unique_ptr<RawPeer>> peers;
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(Connect(i % 2 ? "tcp" : "unix"));
    ASSERT_TRUE(peers.back()->Handshake("test"));
  }
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i) {
    bexSmartPointer<IKIVIpcSession> s;
    s.AttachNew(HandlerAt(static_cast<size_t>(i))->Session());
    // Detach hands the reference to the writer thread, which gives it back with Release after its
    // loop. The session therefore outlives the smart pointer, and the thread may go on calling it
    // during the stop.
    IKIVIpcSession* session = s.Detach();
    writers.emplace_back([session, &stop] {
      // Either a refused send or the flag ends the loop. The flag is raised only after StopServer,
      // so the sends overlap with the whole shutdown.
      while (!stop && session->SendPacket(1, "data", 4)) {
      }
      session->Release();
    });
  }
  for (auto& p : peers) ASSERT_TRUE(p->Send(Packet(2, "in")));
  StopServer();
  stop = true;
  for (auto& w : writers) w.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(recorder_.Count(std::to_string(i) + ":lost"), 1u);
}

TEST_F(IpcServerTest, LastReleaseFromAHandlerCallStillStopsEverything) {
  std::atomic<IKIVIpcServer*> handed_over{nullptr};
  // The exchange leaves null behind, so only the first packet releases the server, however many
  // arrive.
  acceptor_.behaviour.on_packet = [&] {
    if (IKIVIpcServer* s = handed_over.exchange(nullptr)) s->Release();  // reported as a misuse, then honoured
  };
  StartServer();
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  const uint64 asserts = kivAssertFailureCount();
  // The pointer must be in place before the packet is sent, or the callback would find null and
  // release nothing. Clearing server_ then leaves the callback in charge of this reference.
  handed_over = server_;
  server_ = nullptr;
  ASSERT_TRUE(peer->Send(Packet(1, "last")));
  ASSERT_TRUE(recorder_.WaitForCount("0:lost", 1));
  EXPECT_TRUE(peer->WaitClosed());
  EXPECT_EQ(kivAssertFailureCount(), asserts + 1);
  // The stop finishes on a thread of its own: wait for the socket file to go.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::filesystem::exists(SocketPath()) && std::chrono::steady_clock::now() < deadline) {
    // The predicate never holds, so this is just a 10ms pause between looks at the file.
    recorder_.WaitFor([](const auto&) { return false; }, 10ms);
  }
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
}

TEST_F(IpcServerTest, ManyPeersComingAndGoingAreEachToldOnce) {
  StartServer();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<bool> done{false};
  // Packets to whatever sessions exist, while peers come and go.
  std::thread sender([&] {
    while (!done) {
      for (TestHandler* h : acceptor_.Handlers()) {
        bexSmartPointer<IKIVIpcSession> session;
        // A handler in the list may have no session any more, hence the attached check before
        // sending.
        session.AttachNew(h->Session());
        if (session.IsAttached()) session->SendPacket(7, "fan-out", 7);
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> peers;
  std::atomic<int> completed{0};
  for (int t = 0; t < kThreads; ++t) {
    peers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto peer = t % 2 ? RawPeer::ConnectTcp("127.0.0.1", server_->GetIpPort()) : RawPeer::ConnectUnix(SocketPath());
        // A failed connection or handshake is skipped here but not lost: completed then falls
        // short of 8 * 25 = 200 and the check after the joins fails.
        if (peer == nullptr || !peer->Handshake("test")) continue;
        if (peer->Send(Packet(1, "hi"))) ++completed;
      }
    });
  }
  for (auto& p : peers) p.join();
  EXPECT_EQ(completed, kThreads * kPerThread);
  ASSERT_TRUE(recorder_.WaitFor(
      [&](const std::vector<std::string>& events) {
        // The total alone could hide one handler told twice and another not at all. The
        // per-handler counts after the stop settle that, and also show that stopping does not
        // repeat the event.
        return std::count_if(events.begin(), events.end(),
                             [](const std::string& e) { return e.ends_with(":lost"); }) == kThreads * kPerThread;
      },
      20s));
  done = true;
  sender.join();
  StopServer();
  for (TestHandler* h : acceptor_.Handlers()) EXPECT_EQ(recorder_.Count(std::to_string(h->id()) + ":lost"), 1u);
}

// ---- listeners ----------------------------------------------------------------------------------

TEST_F(IpcServerTest, LocalListenerReplacesOnlyAStaleSocket) {
  kiv::ipc::TEST_SetIpcSettings(&settings_);
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  const std::string path = run_dir_ + "/busy.sock";

  // A regular file at the path is left alone.
  { std::ofstream(path) << "keep me"; }
  EXPECT_FALSE(server_->EnableLocalListener("busy"));
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  EXPECT_EQ(error->GetErrorCode(), 40u);
  std::ifstream kept(path);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
  // Clear the path so that the second server can bind there.
  std::filesystem::remove(path);

  // A live server's socket is left alone too; a stale one is replaced.
  IKIVIpcServer* other = nullptr;
  ASSERT_TRUE(kivCreateIpcServer("other", &other));
  ASSERT_TRUE(other->EnableLocalListener("busy"));
  EXPECT_FALSE(server_->EnableLocalListener("busy"));
  other->Release();
  // The bind below also needs this, since it fails if the path already exists.
  EXPECT_FALSE(std::filesystem::exists(path));

  // A socket file nobody listens on: bound, never listened, closed.
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // exactly the stale file wanted.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path));
  EXPECT_TRUE(server_->EnableLocalListener("busy"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. 0660 lets owner and group read and write, and gives others
  // nothing.
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The leftover file would refuse a connection, so success proves a listening socket has taken
  // its place.
  EXPECT_NE(RawPeer::ConnectUnix(path), nullptr);
}

TEST_F(IpcServerTest, BadEndpointNamesAndTlsFilesAreRefused) {
  settings_.tls_certificate = run_dir_ + "/missing-cert.pem";
  settings_.tls_private_key = run_dir_ + "/missing-key.pem";
  kiv::ipc::TEST_SetIpcSettings(&settings_);
  ASSERT_TRUE(kivCreateIpcServer("kovad", &server_));
  // "x..y" has no slash and is not a parent directory by itself, so it checks that two dots are
  // refused inside a name too.
  for (const char* name : {"a/b", "..", "x..y", ""}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(server_->EnableLocalListener(name));
    bexSmartPointer<IKIVErrorMessage> error;
    ASSERT_TRUE(kivGetLastError(&error));
    EXPECT_EQ(error->GetErrorCode(), 41u);
  }
  // Creating the server succeeded with the missing files configured; the refusal comes only when
  // the TCP listener is enabled.
  EXPECT_FALSE(server_->EnableIpListener(0));
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  EXPECT_EQ(error->GetErrorCode(), 42u);
  kivString arg;
  // The first argument must name the certificate path, so the message tells which file could not
  // be used.
  ASSERT_TRUE(error->GetArgument(0, arg));
  EXPECT_NE(arg.str().find("missing-cert.pem"), std::string::npos);
}

}  // namespace
}  // namespace ipctest
