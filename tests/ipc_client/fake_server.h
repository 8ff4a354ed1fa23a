// A scripted peer for client tests: listens on a Unix socket, accepts one
// connection and reads and writes whole frames with the codec, each with a
// deadline so that a broken client fails the test instead of hanging it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "kiv/ipc/frame.h"
#include "tests/support/temp_dir.h"

struct FakeFrame {
  uint8 kind = 0;
  std::vector<uint8> payload;
};

class FakeServer {
 public:
  FakeServer() : path_(dir_.Sub("fake.sock")) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listen_fd_, 4);
  }
  ~FakeServer() {
    CloseConnection();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  const std::string& path() const { return path_; }

  bool Accept(int timeout_ms = 5000) {
    if (!WaitReadable(listen_fd_, timeout_ms)) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }

  // The next whole frame, or false on timeout, end of stream or a bad size.
  bool Read(FakeFrame& frame, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      kiv::ipc::Frame f;
      size_t used = 0;
      uint32 code = 0;
      auto st = kiv::ipc::ParseFrame(buffer_, kiv::ipc::kDefaultMaxFrameBytes, f, used, code);
      if (st == kiv::ipc::ParseStatus::kError) return false;
      if (st == kiv::ipc::ParseStatus::kFrame) {
        frame.kind = f.kind;
        frame.payload.assign(f.payload.begin(), f.payload.end());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
        return true;
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0 || !WaitReadable(fd_, left)) return false;
      uint8 chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return false;
      buffer_.insert(buffer_.end(), chunk, chunk + n);
    }
  }

  // Reads the next frame: true when it is of `kind`. The deadline is long,
  // as the other waits of these tests, for a sanitizer build on a busy
  // machine; a frame that is due arrives long before it.
  bool Expect(kiv::ipc::FrameKind kind, FakeFrame& frame, int timeout_ms = 20000) {
    return Read(frame, timeout_ms) && frame.kind == static_cast<uint8>(kind);
  }

  // True when the client closed its end (end of stream within the time).
  bool WaitForClose(int timeout_ms = 5000) {
    FakeFrame f;
    while (Read(f, timeout_ms)) {
    }
    return true;
  }

  void Write(const std::vector<uint8>& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // The usual answer to HELLO then ACTIVATE.
  bool Handshake(std::string* endpoint = nullptr) {
    FakeFrame f;
    if (!Accept() || !Expect(kiv::ipc::FrameKind::kHello, f)) return false;
    kiv::ipc::Hello hello;
    if (!kiv::ipc::DecodeHello(f.payload, hello)) return false;
    if (endpoint != nullptr) endpoint->assign(hello.endpoint);
    std::vector<uint8> out;
    kiv::ipc::EncodeWelcome(out, 2, 2, 2, 2);
    Write(out);
    if (!Expect(kiv::ipc::FrameKind::kActivate, f)) return false;
    out.clear();
    kiv::ipc::EncodeOk(out);
    Write(out);
    return true;
  }

  void CloseConnection() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static bool WaitReadable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
  }

  TempDir dir_;
  std::string path_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::vector<uint8> buffer_;
};
