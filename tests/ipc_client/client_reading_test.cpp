// Who reads a kivIpcClient's socket: the reading thread while it waits for
// input, the client's I/O thread otherwise. Heartbeats, PING answers and the
// idle timeout must hold either way (on a clock the test drives), frames
// must stay whole and in order while the two hand reading back and forth,
// and Abort from another thread must end a Receive that waits in poll().
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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

// A peer that sends a burst, then waits in silence for the client's
// acknowledgement: only a correct wake-up delivers the burst's last frame,
// since no heartbeat (60 s) or later input comes to rescue a lost one. The
// bursts are large enough that the reader hands reading to the I/O thread
// and takes it back in the middle of each.
TEST(IpcClientReading, TheLastFrameOfEveryBurstArrivesWithoutLaterInput) {
  constexpr uint32 kBursts = 300;
  constexpr uint32 kPacketsPerBurst = 150;
  constexpr size_t kPacketBytes = 2000;  // about 300 KB a burst
  FakeServer server;
  std::atomic<uint32> acknowledged{0};
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    std::vector<uint8> out;
    const std::string data(kPacketBytes, 'b');
    for (uint32 burst = 0; burst < kBursts; ++burst) {
      out.clear();
      for (uint32 i = 0; i < kPacketsPerBurst; ++i) {
        kiv::ipc::EncodePacket(out, i + 1 == kPacketsPerBurst ? 1 : 0, data.data(), data.size());
      }
      server.Write(out);
      FakeFrame ack;
      if (!server.Expect(FrameKind::kPacket, ack, 60'000)) return;
      ++acknowledged;
    }
    server.WaitForClose(30'000);
  });
  kivIpcClientOptions options;
  options.heartbeat_ms = 60'000;
  options.idle_timeout_ms = 0;
  kivIpcClient client(options);
  // On a clock of the test's the I/O thread has no ticker either, so nothing
  // but the wake-up itself can deliver the last frame before the deadline.
  ManualClock clock;
  kivIpcClientSeam::UseClock(client, clock.Function());
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer"));
  // A correct wake-up delivers within milliseconds. A lost one leaves the
  // reader waiting until the Receive deadline, after which it finds the
  // frame anyway: a burst that took that long was late.
  constexpr int kDeadlineMs = 10'000;
  uint32 late = 0;
  for (uint32 burst = 0; burst < kBursts; ++burst) {
    const auto start = std::chrono::steady_clock::now();
    uint32 number = 0;
    std::span<const uint8> data;
    for (;;) {
      const kivIpcReceiveStatus got = client.Receive(kDeadlineMs, number, data);
      if (got == kivIpcReceiveStatus::kTimeout) continue;
      ASSERT_EQ(got, kivIpcReceiveStatus::kPacket) << client.GetError().Describe();
      if (number == 1) break;
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kDeadlineMs)) {
      ASSERT_LT(++late, 3u) << "the last frame of burst " << burst << " came only at the Receive deadline";
    }
    const uint8 ack = 0;
    ASSERT_TRUE(client.SendPacket(9, &ack, 1));
    ASSERT_TRUE(client.Flush());
  }
  EXPECT_EQ(late, 0u) << "bursts whose last frame came only at the Receive deadline";
  client.Close();
  peer.join();
  EXPECT_EQ(acknowledged.load(), kBursts);
}

// A close while the reader waits for more (and may be reading the socket
// itself) ends a Receive that has no deadline, whoever reads at the time.
TEST(IpcClientReading, ACloseAfterABurstEndsAReceiveWithoutDeadline) {
  constexpr uint32 kRounds = 100;
  for (uint32 round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    FakeServer server;
    std::thread peer([&] {
      ASSERT_TRUE(server.Handshake());
      std::vector<uint8> out;
      const std::string data(1000 + round * 37, 'c');
      for (uint32 i = 0; i < 200; ++i) kiv::ipc::EncodePacket(out, i, data.data(), data.size());
      server.Write(out);
      server.CloseConnection();
    });
    kivIpcClientOptions options;
    options.heartbeat_ms = 60'000;
    options.idle_timeout_ms = 0;
    kivIpcClient client(options);
    ManualClock clock;  // no ticker: only the close itself can end the wait
    kivIpcClientSeam::UseClock(client, clock.Function());
    ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
    ASSERT_TRUE(client.Open("kova-viewer"));
    // Should the close be lost, Abort ends the wait after a minute and the
    // round fails, rather than the whole test hanging.
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool rescued = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done_changed.wait_for(lock, 60s, [&] { return done; })) {
        rescued = true;
        lock.unlock();
        client.Abort();
      }
    });
    uint32 number = 0;
    std::span<const uint8> data;
    uint32 packets = 0;
    kivIpcReceiveStatus got;
    while ((got = client.Receive(-1, number, data)) == kivIpcReceiveStatus::kPacket) ++packets;
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    done_changed.notify_all();
    watchdog.join();
    EXPECT_FALSE(rescued) << "the close did not end Receive(-1)";
    EXPECT_EQ(got, kivIpcReceiveStatus::kClosed);
    EXPECT_EQ(packets, 200u);
    peer.join();
  }
}

}  // namespace
