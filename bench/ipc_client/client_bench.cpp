// The blocking client's read side, alone: a server in this process that is
// only a Unix socket (no daemon) either streams PACKET frames as fast as the
// client takes them (BM_ReceiveStream: packets/s through Receive, the figure
// that bounds a reader of a replay) or echoes each packet the client sends
// (BM_EchoRoundTrip: one send and one Receive, the figure that bounds a
// reader's latency: each wake-up on the path shows here).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ipc/frame.h"
#include "system/kiv_ipc_client.h"

namespace {

// One connection's server side: answers HELLO and ACTIVATE, then runs
// `serve(fd)` until the client goes.
class RawServer {
 public:
  template <typename Serve>
  explicit RawServer(Serve serve) {
    char dir[] = "/tmp/client_bench.XXXXXX";
    dir_ = ::mkdtemp(dir);
    path_ = dir_ + "/s.sock";
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_, 1) != 0) {
      std::abort();
    }
    thread_ = std::thread([this, serve] {
      fd_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd_ < 0) return;
      std::vector<uint8> out;
      kiv::ipc::Frame frame;
      if (!ReadFrame(frame)) return;  // HELLO
      kiv::ipc::EncodeWelcome(out, 2, 2, 2, 2);
      if (!WriteAll(out)) return;
      if (!ReadFrame(frame)) return;  // ACTIVATE
      out.clear();
      kiv::ipc::EncodeOk(out);
      if (!WriteAll(out)) return;
      serve(*this);
    });
  }
  ~RawServer() {
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

  bool WriteAll(const std::vector<uint8>& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // The next whole frame (its payload valid until the next call).
  bool ReadFrame(kiv::ipc::Frame& frame) {
    for (;;) {
      size_t used = 0;
      uint32 code = 0;
      if (used_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ = 0;
      }
      const auto status = kiv::ipc::ParseFrame(buffer_, kiv::ipc::kDefaultMaxFrameBytes, frame, used, code);
      if (status == kiv::ipc::ParseStatus::kError) return false;
      if (status == kiv::ipc::ParseStatus::kFrame) {
        used_ = used;
        return true;
      }
      uint8 chunk[65536];
      const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

 private:
  std::string dir_;
  std::string path_;
  int listen_ = -1;
  int fd_ = -1;
  std::vector<uint8> buffer_;
  size_t used_ = 0;
  std::thread thread_;
};

kivIpcClientOptions Options() {
  kivIpcClientOptions options;
  options.heartbeat_ms = 0;
  options.idle_timeout_ms = 0;
  return options;
}

// A packet the size of a viewer's set of a short attribute.
std::vector<uint8> Packets(size_t count) {
  std::vector<uint8> out;
  const std::string data(40, 'v');
  for (size_t i = 0; i < count; ++i) kiv::ipc::EncodePacket(out, 4, data.data(), data.size());
  return out;
}

// Connects `client` to `server` and opens its endpoint; false (the
// benchmark skipped with the client's error) when that fails.
bool Open(benchmark::State& state, kivIpcClient& client, RawServer& server) {
  if (client.ConnectUnix(server.path().c_str()) && client.Open("bench")) return true;
  state.SkipWithError(client.GetError().Describe().c_str());
  return false;
}

void BM_ReceiveStream(benchmark::State& state) {
  RawServer server([](RawServer& s) {
    const std::vector<uint8> block = Packets(4096);
    while (s.WriteAll(block)) {
    }
  });
  kivIpcClient client(Options());
  if (!Open(state, client, server)) return;
  uint32 number = 0;
  std::span<const uint8> data;
  for (auto _ : state) {
    if (client.Receive(10000, number, data) != kivIpcReceiveStatus::kPacket) {
      state.SkipWithError(client.GetError().Describe().c_str());
      break;
    }
    benchmark::DoNotOptimize(data.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  client.Abort();
}
BENCHMARK(BM_ReceiveStream)->UseRealTime()->MinTime(2.0);

void BM_EchoRoundTrip(benchmark::State& state) {
  RawServer server([](RawServer& s) {
    kiv::ipc::Frame frame;
    std::vector<uint8> out;
    while (s.ReadFrame(frame)) {
      out.assign(frame.payload.begin() - kiv::ipc::kFrameHeaderBytes, frame.payload.end());
      if (!s.WriteAll(out)) return;
    }
  });
  kivIpcClient client(Options());
  if (!Open(state, client, server)) return;
  uint32 number = 0;
  std::span<const uint8> data;
  for (auto _ : state) {
    if (!client.SendPacket(4, "ping", 4) || !client.Flush() ||
        client.Receive(10000, number, data) != kivIpcReceiveStatus::kPacket) {
      state.SkipWithError(client.GetError().Describe().c_str());
      break;
    }
  }
  client.Abort();
}
BENCHMARK(BM_EchoRoundTrip)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
