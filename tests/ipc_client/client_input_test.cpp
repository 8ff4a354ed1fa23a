// How kivIpcClient takes in what the server sends: the same conversation
// whatever the sizes of the reads it arrives in (through the in-memory
// seam), the poll descriptor while frames wait, and a stream far larger
// than the read-ahead delivered whole and in order.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ipc/client_seam.h"
#include "kiv/ipc/frame.h"
#include "system/kiv_error.h"
#include "system/kiv_ipc_client.h"
#include "tests/ipc_client/fake_server.h"

namespace {

struct Seen {
  bool opened = false;
  bool answered = false;
  std::vector<uint8> reply;
  std::vector<std::pair<uint32, std::string>> packets;
  kivIpcReceiveStatus end = kivIpcReceiveStatus::kPacket;
  kivIpcError error;
};

std::string Data(size_t i) {
  // Sizes from empty to larger than one read, so frames end everywhere.
  const size_t size = i == 7 ? 100000 : (i * 37) % 301;
  return std::string(size, static_cast<char>('a' + i % 26));
}

// The server's side of a viewer's conversation: the handshake, a PING the
// client must answer by itself, packets before and after the reply to
// transaction 1 (a reply to an abandoned one first), then an ERROR.
std::vector<uint8> Script() {
  std::vector<uint8> out;
  kiv::ipc::EncodeWelcome(out, 0, 0, 2, 2);
  kiv::ipc::EncodeOk(out);
  kiv::ipc::EncodePing(out, 77);
  for (size_t i = 0; i < 10; ++i) kiv::ipc::EncodePacket(out, static_cast<uint32>(i), Data(i).data(), Data(i).size());
  kiv::ipc::EncodeReply(out, 9, "late", 4);
  kiv::ipc::EncodeReply(out, 1, "answer", 6);
  for (size_t i = 10; i < 40; ++i) kiv::ipc::EncodePacket(out, static_cast<uint32>(i), Data(i).data(), Data(i).size());
  kivIpcError error;
  error.error_class = 2;
  error.module = "kovad";
  error.code = 21;
  error.text = "Going down";
  kiv::ipc::EncodeError(out, error);
  return out;
}

// `batch` > 0: the packets are taken with ReceiveBatch, that many at most.
Seen Converse(kivIpcClient& client, size_t batch = 0) {
  Seen seen;
  seen.opened = client.Open("kova-viewer");
  if (!seen.opened) return seen;
  seen.answered = client.Transaction(1, 5, "q", 1, seen.reply);
  uint32 number = 0;
  std::span<const uint8> data;
  if (batch == 0) {
    while ((seen.end = client.Receive(5000, number, data)) == kivIpcReceiveStatus::kPacket) {
      seen.packets.emplace_back(number, std::string(data.begin(), data.end()));
    }
  } else {
    std::vector<kivIpcPacket> packets(batch);
    size_t count = 0;
    while ((seen.end = client.ReceiveBatch(5000, packets, count)) == kivIpcReceiveStatus::kPacket) {
      if (count == 0 || count > batch) break;
      for (size_t i = 0; i < count; ++i) {
        seen.packets.emplace_back(packets[i].number, std::string(packets[i].data.begin(), packets[i].data.end()));
      }
    }
  }
  seen.error = client.GetError();
  return seen;
}

// Both when the server answers HELLO (requests are written while it is up)
// and when all it sends has arrived and ended before the client speaks (the
// requests meet an ended connection and their answers are still read).
TEST(IpcClientInput, TheSameConversationWhateverTheReadSizes) {
  for (bool after_hello : {true, false}) {
    for (size_t piece : {size_t{1}, size_t{3}, size_t{5}, size_t{4096}, size_t{1} << 20}) {
      SCOPED_TRACE("reads of " + std::to_string(piece) + " bytes" + (after_hello ? ", answering HELLO" : ""));
      kivIpcClient client;
      ASSERT_TRUE(kivIpcClientSeam::ConnectScripted(client, Script(), piece, after_hello))
          << client.GetError().Describe();
      const Seen seen = Converse(client);
      EXPECT_TRUE(seen.opened);
      EXPECT_TRUE(seen.answered);
      EXPECT_EQ(std::string(seen.reply.begin(), seen.reply.end()), "answer");
      ASSERT_EQ(seen.packets.size(), 40u);
      for (size_t i = 0; i < seen.packets.size(); ++i) {
        EXPECT_EQ(seen.packets[i].first, i);
        EXPECT_EQ(seen.packets[i].second, Data(i)) << "packet " << i;
      }
      EXPECT_EQ(seen.end, kivIpcReceiveStatus::kClosed);
      EXPECT_EQ(seen.error.module, "kovad");
      EXPECT_EQ(seen.error.code, 21u);
      EXPECT_FALSE(client.IsConnected());
    }
  }
}

// Batches of any size hold what single receives would, in the same order,
// and end the same way; packets kept while the transaction waited come too.
TEST(IpcClientInput, ReceiveBatchDeliversExactlyWhatReceiveDelivers) {
  kivIpcClient single;
  ASSERT_TRUE(kivIpcClientSeam::ConnectScripted(single, Script(), size_t{1} << 20, true));
  const Seen expected = Converse(single);
  ASSERT_EQ(expected.packets.size(), 40u);
  for (size_t batch : {size_t{1}, size_t{3}, size_t{64}}) {
    for (size_t piece : {size_t{7}, size_t{1} << 20}) {
      SCOPED_TRACE("batches of " + std::to_string(batch) + ", reads of " + std::to_string(piece));
      kivIpcClient client;
      ASSERT_TRUE(kivIpcClientSeam::ConnectScripted(client, Script(), piece, true));
      const Seen seen = Converse(client, batch);
      EXPECT_TRUE(seen.answered);
      EXPECT_EQ(seen.packets, expected.packets);
      EXPECT_EQ(seen.end, kivIpcReceiveStatus::kClosed);
      EXPECT_EQ(seen.error.code, 21u) << seen.error.Describe();
    }
  }
  std::vector<kivIpcPacket> none;
  size_t count = 1;
  kivIpcClient idle;
  EXPECT_EQ(idle.ReceiveBatch(0, none, count), kivIpcReceiveStatus::kTimeout);
  EXPECT_EQ(count, 0u);
}

TEST(IpcClientInput, AFrameCutOffByTheCloseEndsTheConversationCleanly) {
  std::vector<uint8> script = Script();
  for (size_t cut : {size_t{2}, size_t{30}, script.size() / 2, script.size() - 3}) {
    SCOPED_TRACE("closed after " + std::to_string(cut) + " bytes");
    kivIpcClient client;
    ASSERT_TRUE(kivIpcClientSeam::ConnectScripted(client, {script.begin(), script.begin() + cut}, 7));
    Converse(client);
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(client.GetError().IsSet());
    EXPECT_NE(std::string(client.GetError().Describe().c_str()).find("unix:(memory)"), std::string::npos)
        << client.GetError().Describe();
  }
}

// The thread's last error after a failed call is the client's error: its
// class, module, code, arguments and cause, with or without a cause.
TEST(IpcClientInput, TheThreadsLastErrorIsTheClientsError) {
  std::vector<uint8> welcome;
  kiv::ipc::EncodeWelcome(welcome, 0, 0, 2, 2);
  std::vector<uint8> empty_frame = welcome;
  empty_frame.insert(empty_frame.end(), {0, 0, 0, 0, 1});  // a frame of size 0
  const struct {
    const char* name;
    std::vector<uint8> script;
    bool has_cause;
  } cases[] = {
      {"closed at once", {}, false},
      {"closed after WELCOME", welcome, false},
      {"a frame of size 0", empty_frame, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivIpcClient client;
    kivClearLastError();
    ASSERT_TRUE(kivIpcClientSeam::ConnectScripted(client, c.script, 3));
    EXPECT_FALSE(client.Open("kova-viewer"));
    const kivIpcError error = client.GetError();
    ASSERT_TRUE(error.IsSet());
    EXPECT_EQ(error.cause != nullptr, c.has_cause) << error.Describe();
    IKIVErrorMessage* last = nullptr;
    ASSERT_TRUE(kivGetLastError(&last));
    kivIpcError copy;
    copy.FromErrorMessage(last);
    last->Release();
    EXPECT_EQ(copy.error_class, error.error_class);
    EXPECT_EQ(copy.module, error.module);
    EXPECT_EQ(copy.code, error.code);
    EXPECT_EQ(copy.arguments, error.arguments);
    ASSERT_EQ(copy.cause != nullptr, error.cause != nullptr);
    if (error.cause != nullptr) {
      EXPECT_EQ(copy.cause->code, error.cause->code);
      EXPECT_EQ(copy.cause->module, error.cause->module);
    }
  }
}

TEST(IpcClientInput, ASenderHearsTheServersErrorOnceTheConnectionHasEnded) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    kivIpcError error;
    error.error_class = 2;
    error.module = "kovad";
    error.code = 21;
    error.text = "Going down";
    std::vector<uint8> out;
    kiv::ipc::EncodeError(out, error);
    server.Write(out);
    server.CloseConnection();
  });
  kivIpcClient client;
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-source")) << client.GetError().Describe();
  peer.join();
  // The close may take a moment to be seen; no send may pass as sent after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool sent = true;
  while (sent && std::chrono::steady_clock::now() < deadline) {
    sent = client.SendPacket(1, "x", 1) && client.Flush();
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(client.GetError().module, "kovad") << client.GetError().Describe();
  EXPECT_EQ(client.GetError().code, 21u);
  EXPECT_FALSE(client.IsConnected());
}

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1;
}

TEST(IpcClientInput, PollDescriptorIsReadableExactlyWhileFramesWait) {
  FakeServer server;
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    std::vector<uint8> out;
    for (uint32 i = 0; i < 3; ++i) kiv::ipc::EncodePacket(out, i, "x", 1);
    server.Write(out);
    FakeFrame f;
    ASSERT_TRUE(server.Expect(kiv::ipc::FrameKind::kPacket, f));  // the client's go-ahead
    out.clear();
    kiv::ipc::EncodePacket(out, 3, "y", 1);
    server.Write(out);
    server.WaitForClose();
  });
  kivIpcClient client;
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer")) << client.GetError().Describe();
  const int fd = client.GetPollFd();
  ASSERT_GE(fd, 0);
  uint32 number = 0;
  std::span<const uint8> data;
  for (uint32 i = 0; i < 3; ++i) {
    ASSERT_TRUE(Readable(fd, 5000)) << "packet " << i;
    ASSERT_EQ(client.Receive(0, number, data), kivIpcReceiveStatus::kPacket);
    EXPECT_EQ(number, i);
  }
  EXPECT_EQ(client.Receive(0, number, data), kivIpcReceiveStatus::kTimeout);
  EXPECT_FALSE(Readable(fd, 0));
  ASSERT_TRUE(client.SendPacket(1, "go", 2));
  ASSERT_TRUE(client.Flush());
  ASSERT_TRUE(Readable(fd, 5000));
  ASSERT_EQ(client.Receive(0, number, data), kivIpcReceiveStatus::kPacket);
  EXPECT_EQ(number, 3u);
  client.Close();
  peer.join();
}

TEST(IpcClientInput, AStreamFarLargerThanTheReadAheadArrivesWholeAndInOrder) {
  FakeServer server;
  constexpr uint32 kPackets = 60000;  // about 12 MiB: many pauses and resumptions
  std::thread peer([&] {
    ASSERT_TRUE(server.Handshake());
    std::vector<uint8> out;
    std::string data(200, 'p');
    for (uint32 i = 0; i < kPackets; ++i) {
      std::memcpy(data.data(), &i, sizeof(i));
      kiv::ipc::EncodePacket(out, i, data.data(), data.size());
    }
    server.Write(out);
    server.WaitForClose(30000);
  });
  kivIpcClient client;
  ASSERT_TRUE(client.ConnectUnix(server.path().c_str()));
  ASSERT_TRUE(client.Open("kova-viewer")) << client.GetError().Describe();
  uint32 number = 0;
  std::span<const uint8> data;
  for (uint32 i = 0; i < kPackets; ++i) {
    ASSERT_EQ(client.Receive(30000, number, data), kivIpcReceiveStatus::kPacket) << client.GetError().Describe();
    ASSERT_EQ(number, i);
    ASSERT_EQ(data.size(), 200u);
    uint32 stamp = 0;
    std::memcpy(&stamp, data.data(), sizeof(stamp));
    ASSERT_EQ(stamp, i);
  }
  client.Close();
  peer.join();
}

}  // namespace
