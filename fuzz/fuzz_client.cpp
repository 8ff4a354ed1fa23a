// Fuzzes kivIpcClient as it reads from a hostile server. The first input
// byte picks where the fuzzed bytes start: in place of the whole answer to
// HELLO, after WELCOME and OK (where a viewer reads packets), or as the
// answer to a TRANSACTION. The server's end is closed after them, so every
// run ends; the client must never crash, hang or read out of bounds.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/ipc/frame.h"
#include "system/kiv_ipc_client.h"
#include "kovacore/packets.h"

namespace {

struct Listener {
  Listener() {
    char dir[] = "/tmp/kova-fuzz-client-XXXXXX";
    if (::mkdtemp(dir) == nullptr) abort();
    path = std::string(dir) + "/s.sock";
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
      abort();
    }
  }
  std::string path;
  int fd = -1;
};

void WriteAll(int fd, const std::vector<uint8>& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  if (size == 0 || size > 64 * 1024) return 0;
  const uint8 mode = data[0] % 3;

  kivIpcClientOptions options;
  options.timeout_ms = 5000;
  options.heartbeat_ms = 0;
  options.idle_timeout_ms = 0;
  options.write_timeout_ms = 1000;
  options.max_frame_bytes = 1u << 20;
  kivIpcClient client(options);
  if (!client.ConnectUnix(listener.path.c_str())) abort();
  int server = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) abort();

  std::vector<uint8> stream;
  if (mode != 0) {
    kiv::ipc::EncodeWelcome(stream, 2, 2, 2, 2);
    kiv::ipc::EncodeOk(stream);
  }
  stream.insert(stream.end(), data + 1, data + size);
  WriteAll(server, stream);
  ::shutdown(server, SHUT_WR);

  if (client.Open("kova-viewer")) {
    if (mode == 2) {
      std::vector<uint8> reply;
      client.Transaction(1, 1, "q", 1, reply);
    }
    uint32 number = 0;
    std::span<const uint8> packet;
    while (client.Receive(5000, number, packet) == kivIpcReceiveStatus::kPacket) {
      kivString path;
      kivString name;
      kovaDecodePathNamePacket(packet, path, name);
    }
  }
  kivIpcError error = client.GetError();
  (void)error.Describe();
  client.Abort();
  ::close(server);
  return 0;
}
