// The kova peer spoken straight over a blocking socket: the writer encodes
// each update as a PACKET frame and write()s it itself, the reader poll()s
// and read()s its socket and parses the frames in place. No client library
// thread stands between the caller and the socket, so a latency measured
// with it is the daemon's own: the same write and read the raw one-hop
// baseline makes, with kovad in the middle.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "bench/compare/kova_update.h"
#include "bench/compare/peer.h"
#include "bench/load/flow.h"
#include "kiv/ipc/frame.h"
#include "kovacore/packets.h"
#include "system/kova_endpoints.h"

namespace kova_compare {
namespace {

using kiv::ipc::Frame;
using kiv::ipc::FrameKind;
using kiv::ipc::ParseStatus;

// Speaks kova's frame protocol on the caller's thread, with a blocking socket and no client
// library. WireSocket connects, runs the HELLO and ACTIVATE handshake and keeps the read buffer;
// WireWriter and WireReader each own one and open it in Start, before any other use. A writer's
// Set only encodes into memory and its Flush sends. A reader's Poll alternates between Next, which
// parses buffered frames, and Fill, which waits and reads more. Frames point into that buffer, so
// one has to be used up before the next Fill. The limit below is the frame size handed to the
// parser.
constexpr uint32 kMaxFrame = 16u * 1024u * 1024u;

// Reads errno at the time of the call, so it has to follow the failed system call before anything
// else can change errno.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// One blocking connection through the handshake, with a read buffer that
// frames are parsed from in place.
class WireSocket {
 public:
  // This also covers a failed Open: Connect and the handshake leave the descriptor in fd_ on their
  // error paths and rely on this close.
  ~WireSocket() {
    if (fd_ >= 0) ::close(fd_);
  }

  // To be called once per object, since Connect overwrites fd_. `name` chooses the role at the
  // daemon: the writers pass the source endpoint, the readers the viewer endpoint.
  bool Open(const kova_load::Endpoint& endpoint, const char* name, std::string& error) {
    if (!Connect(endpoint, error)) return false;
    std::vector<uint8> out;
    kiv::ipc::EncodeHello(out, name, kKovaApiLevel, kKovaApiLevel);
    Frame frame;
    if (!WriteAll(out, error) || !Expect(FrameKind::kWelcome, "HELLO", frame, error)) return false;
    out.clear();
    kiv::ipc::EncodeActivate(out, kKovaApiLevel);
    // Bytes that arrive in the same read as the OK stay in the buffer, so packets that follow it
    // at once are found by the reader's first Next.
    if (!WriteAll(out, error) || !Expect(FrameKind::kOk, "ACTIVATE", frame, error)) return false;
    return true;
  }

  bool WriteAll(const std::vector<uint8>& data, std::string& error) {
    size_t done = 0;
    while (done < data.size()) {
      // send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
      // closed connection into an EPIPE error instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = Errno("send");
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits up to `timeout_ms` for input and reads what is there. 0: nothing
  // came, 1: bytes were read, -1: closed or failed (`error` says which).
  int Fill(int timeout_ms, std::string& error) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    // An interrupted poll counts as "nothing came", so a caller can see 0 before the timeout has
    // passed.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return 0;
    if (ready < 0) {
      error = Errno("poll");
      return -1;
    }
    // With everything parsed, the buffer starts over without copying a byte.
    if (used_ > 0 && used_ == held_) used_ = held_ = 0;
    // Moves the unparsed rest to the front only once more than half the buffer is used up, which
    // keeps the copy below half its size. With 262144 bytes, used_ 200000 and held_ 210000, 10000
    // bytes move and 252144 become free.
    if (used_ > buffer_.size() / 2) {
      std::memmove(buffer_.data(), buffer_.data() + used_, held_ - used_);
      held_ -= used_;
      used_ = 0;
    }
    // Still full here means that a frame does not fit into the space left. Without the growth,
    // read would be asked for 0 bytes and return 0, which is taken for a closed connection below.
    if (held_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    const ssize_t n = ::read(fd_, buffer_.data() + held_, buffer_.size() - held_);
    if (n <= 0) {
      error = n == 0 ? "the daemon closed the connection" : Errno("read");
      return -1;
    }
    held_ += static_cast<size_t>(n);
    return 1;
  }

  // The next whole frame in the buffer; its payload stays valid until the
  // next Fill. kNeedMore when none is complete.
  ParseStatus Next(Frame& frame, std::string& error) {
    size_t consumed = 0;
    uint32 code = 0;
    const ParseStatus status = kiv::ipc::ParseFrame(
        std::span<const uint8>(buffer_.data() + used_, held_ - used_), kMaxFrame, frame, consumed, code);
    // Only a whole frame advances used_; a partial one stays and is parsed again from its start
    // after the next Fill.
    if (status == ParseStatus::kFrame) used_ += consumed;
    if (status == ParseStatus::kError) error = "malformed frame from the daemon (kiv " + std::to_string(code) + ")";
    return status;
  }

 private:
  bool Connect(const kova_load::Endpoint& endpoint, std::string& error) {
    if (endpoint.host.empty()) {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // Room is kept for the terminating zero that the memcpy takes along: with Linux's 108-byte
      // sun_path, a path of 107 characters fits and one of 108 is refused.
      if (endpoint.socket.size() >= sizeof address.sun_path) {
        error = "socket path too long: " + endpoint.socket;
        return false;
      }
      std::memcpy(address.sun_path, endpoint.socket.c_str(), endpoint.socket.size() + 1);
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = Errno(("connect " + endpoint.socket).c_str());
        return false;
      }
      return true;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    // inet_pton takes dotted numbers only, so a host name such as "localhost" ends here.
    if (::inet_pton(AF_INET, endpoint.host.c_str(), &address.sin_addr) != 1) {
      error = "not an IPv4 address: " + endpoint.host;
      return false;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error = Errno(("connect " + endpoint.host + ":" + std::to_string(endpoint.port)).c_str());
      return false;
    }
    // Without TCP_NODELAY the kernel may hold back a small write until earlier data is
    // acknowledged, which would show up in the measured latency.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  // Looks in the buffer before waiting, as the answer may already be there. The first whole frame
  // decides: if it is of another kind, the handshake fails.
  bool Expect(FrameKind kind, const char* after, Frame& frame, std::string& error) {
    for (;;) {
      const ParseStatus status = Next(frame, error);
      if (status == ParseStatus::kError) return false;
      if (status == ParseStatus::kFrame) {
        if (frame.kind == static_cast<uint8>(kind)) return true;
        error = std::string("unexpected ") + kiv::ipc::FrameKindName(frame.kind) + " after " + after;
        return false;
      }
      // The 10 s hold for one Fill; part of an answer starts a new wait.
      const int got = Fill(10000, error);
      if (got < 0) return false;
      if (got == 0) {
        error = std::string("no answer to ") + after + " within 10 s";
        return false;
      }
    }
  }

  int fd_ = -1;
  std::vector<uint8> buffer_ = std::vector<uint8>(256 * 1024);
  // used_ <= held_ <= buffer_.size() holds throughout; the bytes between used_ and held_ are read
  // but not yet parsed.
  size_t used_ = 0;  // parsed
  size_t held_ = 0;  // read
};

class WireWriter final : public Writer {
 public:
  bool Start(const kova_load::Endpoint& endpoint, std::string& error) {
    return update_.Init(error) && socket_.Open(endpoint, kKovaSourceEndpoint, error);
  }

  bool Set(const char* ns, uint32_t container, uint32_t attribute, uint64_t value) override {
    update_.Set(ns, container, attribute, value);
    // The encoder appends, so the previous update's payload must go first. If encoding fails, out_
    // is untouched and the frames queued earlier can still be sent.
    payload_.clear();
    if (!kovaAppendSetAttributePacket(payload_, update_.path(), update_.name(), update_.value())) {
      error_ = "cannot encode " + update_.path();
      return false;
    }
    kiv::ipc::EncodePacket(out_, static_cast<uint32>(kovaSourcePacket::SetAttribute), payload_.data(),
                           payload_.size());
    return true;
  }
  bool Flush() override {
    const bool ok = socket_.WriteAll(out_, error_);
    // Cleared after a failure too: part of the data may have gone out, and sending it again from
    // the start would break the framing.
    out_.clear();
    return ok;
  }
  bool Close() override { return Flush(); }
  std::string Error() const override { return error_; }

 private:
  WireSocket socket_;
  KovaUpdate update_;
  std::vector<uint8> payload_;
  std::vector<uint8> out_;
  std::string error_;
};

class WireReader final : public Reader {
 public:
  WireReader(const std::string& prefix, const char* ns) : prefix_(prefix + ns + ".") {}

  bool Start(const kova_load::Endpoint& endpoint, std::string& error) {
    return socket_.Open(endpoint, kKovaViewerEndpoint, error);
  }

  int64_t Poll(int timeout_ms, UpdateSink& sink) override {
    int64_t delivered = 0;
    Frame frame;
    for (;;) {
      const ParseStatus status = socket_.Next(frame, error_);
      if (status == ParseStatus::kError) return -1;
      if (status == ParseStatus::kNeedMore) {
        // Updates already delivered are returned before any wait, so Fill is reached only when
        // this call has passed nothing to the sink.
        if (delivered > 0) return delivered;
        const int got = socket_.Fill(timeout_ms, error_);
        if (got < 0) return -1;
        if (got == 0) return 0;
        continue;
      }
      if (frame.kind == static_cast<uint8>(FrameKind::kError)) {
        error_ = "the daemon sent an ERROR";
        return -1;
      }
      kiv::ipc::Packet packet;
      uint64_t value = 0;
      // The order counts: DecodePacket fills `packet`, which the later conditions read. A frame
      // that fails one of them is skipped without being counted.
      if (frame.kind == static_cast<uint8>(FrameKind::kPacket) && kiv::ipc::DecodePacket(frame.payload, packet) &&
          packet.number == static_cast<uint32>(kovaViewerPacket::SetAttribute) &&
          kova_load::LoadTimestamp(packet.data, prefix_, value)) {
        sink.Update(true, value);
        ++delivered;
      }
    }
  }
  std::string Error() const override { return error_; }

 private:
  WireSocket socket_;
  std::string prefix_;
  std::string error_;
};

class WirePeer final : public Peer {
 public:
  explicit WirePeer(kova_load::Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
  std::string Name() const override {
    return endpoint_.host.empty() ? "kova (unix, wire client)" : "kova (tcp, wire client)";
  }

  std::unique_ptr<Writer> NewWriter(std::string& error) override {
    auto w = std::make_unique<WireWriter>();
    if (!w->Start(endpoint_, error)) return nullptr;
    return w;
  }
  std::unique_ptr<Reader> NewReader(const char* ns, bool, std::string& error) override {
    // The prefix is empty because writer and reader use the same daemon, so the paths arrive as
    // they were written.
    auto r = std::make_unique<WireReader>("", ns);
    if (!r->Start(endpoint_, error)) return nullptr;
    return r;
  }

 private:
  kova_load::Endpoint endpoint_;
};

}  // namespace

std::unique_ptr<Peer> NewKovaWirePeer(const std::string& socket, const std::string& host, uint16_t port) {
  return std::make_unique<WirePeer>(kova_load::Endpoint{socket, host, port});
}

}  // namespace kova_compare
