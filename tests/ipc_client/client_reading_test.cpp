// Who reads a kivIpcClient's socket: the reading thread while it waits for
// input, the client's I/O thread otherwise. Heartbeats, PING answers and the
// idle timeout must hold either way (on a clock the test drives), frames
// must stay whole and in order while the two hand reading back and forth,
// and Abort from another thread must end a Receive that waits in poll().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ipc/client_seam.h"
#include "kiv/ipc/frame.h"
#include "system/kiv_ipc_client.h"
#include "tests/ipc_client/fake_server.h"
#include "tests/support/manual_clock.h"

using namespace std::chrono_literals;
using kiv::ipc::FrameKind;

namespace {

// A thread that sits in Receive until the connection ends.
class WaitingReader {
 public:
  explicit WaitingReader(kivIpcClient& client)
      : thread_([this, &client] {
          uint32 number = 0;
          std::span<const uint8> data;
          while ((end_ = client.Receive(-1, number, data)) == kivIpcReceiveStatus::kPacket) ++packets_;
          error_ = client.GetError();
        }) {}
  ~WaitingReader() {
    if (thread_.joinable()) thread_.join();
  }
  // After the connection ended.
  kivIpcReceiveStatus End() {
    thread_.join();
    return end_;
  }
  const kivIpcError& Error() const { return error_; }

 private:
  kivIpcReceiveStatus end_ = kivIpcReceiveStatus::kPacket;
  kivIpcError error_;
  uint32 packets_ = 0;
  std::thread thread_;
};

TEST(IpcClientReading, HeartbeatsPingAnswersAndIdleTimeoutWhetherOrNotTheCallerReads) {
  for (bool caller_waits : {true, false}) {
    SCOPED_TRACE(caller_waits ? "a thread waits in Receive" : "nobody reads");
    FakeServer server;
    ManualClock clock;
    kivIpcClientOptions options;
    options.heartbeat_ms = 10'000;
    options.idle_timeout_ms = 30'000;
    kivIpcClient client(options);
    kivIpcClientSeam::UseClock(client, clock.Function());
    std::thread handshake([&] { EXPECT_TRUE(server.Handshake()); });
    ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
    ASSERT_TRUE(client.Open("kova-viewer")) << client.GetError().Describe();
    handshake.join();
    std::unique_ptr<WaitingReader> reader;
    if (caller_waits) reader = std::make_unique<WaitingReader>(client);

    // ACTIVATE went out on this thread when the clock read "now": 11 s later
    // the client sends a heartbeat of its own.
    clock.Advance(11s);
    kivIpcClientSeam::CheckTimers(client);
    FakeFrame f;
    ASSERT_TRUE(server.Expect(FrameKind::kPing, f));

    // The server's PING is answered by whoever reads: the waiting thread,
    // or the I/O thread (which takes reading back at its next check).
    std::vector<uint8> out;
    kiv::ipc::EncodePing(out, 77);
    server.Write(out);
    kivIpcClientSeam::CheckTimers(client);
    ASSERT_TRUE(server.Expect(FrameKind::kPong, f));
    uint64 token = 0;
    ASSERT_TRUE(kiv::ipc::DecodePing(f.payload, token));
    EXPECT_EQ(token, 77u);

    // That PING was the last thing heard; 31 s later the client gives up.
    clock.Advance(31s);
    kivIpcClientSeam::CheckTimers(client);
    kivIpcError error;
    if (reader) {
      EXPECT_EQ(reader->End(), kivIpcReceiveStatus::kClosed);
      error = reader->Error();
    } else {
      uint32 number = 0;
      std::span<const uint8> data;
      EXPECT_EQ(client.Receive(20'000, number, data), kivIpcReceiveStatus::kClosed);
      error = client.GetError();
    }
    ASSERT_NE(error.cause, nullptr) << error.Describe();
    EXPECT_EQ(error.cause->code, 5u) << error.Describe();  // the idle timeout
  }
}

TEST(IpcClientReading, AbortFromAnotherThreadEndsAWaitingReceive) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    std::vector<uint8> out;
    kiv::ipc::EncodePacket(out, 1, "x", 1);
    server.Write(out);
    server.WaitForClose(20'000);
  });
  kivIpcClient client;
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer"));
  std::atomic<bool> first{false};
  std::atomic<int> end{-1};
  std::thread reader([&] {
    uint32 number = 0;
    std::span<const uint8> data;
    if (client.Receive(20'000, number, data) != kivIpcReceiveStatus::kPacket) return;
    first = true;
    // Nothing more comes: this waits in poll() until the Abort.
    end = static_cast<int>(client.Receive(-1, number, data));
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!first && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(first);
  client.Abort();
  reader.join();
  EXPECT_EQ(end.load(), static_cast<int>(kivIpcReceiveStatus::kClosed));
  EXPECT_FALSE(client.IsConnected());
  peer.join();
}

// The server writes packets (and PINGs) in pieces cut anywhere, so frames
// are split between reads; the reader keeps handing reading to the I/O
// thread (CheckTimers while it is not waiting) and taking it back.
TEST(IpcClientReading, HandOversKeepFramesWholeAndInOrder) {
  constexpr uint32 kPackets = 20'000;
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    std::vector<uint8> out;
    std::string data;
    for (uint32 i = 0; i < kPackets; ++i) {
      data.assign(4 + (i * 7919) % 700, static_cast<char>('a' + i % 26));
      std::memcpy(data.data(), &i, sizeof(i));
      kiv::ipc::EncodePacket(out, i, data.data(), data.size());
      if (i % 501 == 0) kiv::ipc::EncodePing(out, i);
    }
    size_t at = 0;
    for (size_t step = 1; at < out.size(); ++step) {
      const size_t piece = std::min(out.size() - at, 1 + (step * 2654435761u) % 9000);
      server.Write(std::vector<uint8>(out.begin() + at, out.begin() + at + piece));
      at += piece;
    }
    server.WaitForClose(30'000);
  });
  kivIpcClient client;
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer"));
  uint32 number = 0;
  std::span<const uint8> data;
  for (uint32 i = 0; i < kPackets; ++i) {
    ASSERT_EQ(client.Receive(30'000, number, data), kivIpcReceiveStatus::kPacket) << client.GetError().Describe();
    ASSERT_EQ(number, i);
    ASSERT_EQ(data.size(), 4 + (i * 7919) % 700);
    uint32 stamp = 0;
    std::memcpy(&stamp, data.data(), sizeof(stamp));
    ASSERT_EQ(stamp, i);
    if (data.size() > 4) {
      ASSERT_EQ(data.back(), static_cast<uint8>('a' + i % 26));
    }
    if (i % 37 == 0) kivIpcClientSeam::CheckTimers(client);
  }
  client.Close();
  peer.join();
}

}  // namespace
