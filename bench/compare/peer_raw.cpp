// The raw baseline: fixed 32-byte records pushed through connected loopback
// sockets (a Unix socket pair, or a TCP connection on 127.0.0.1) with no
// server in between: the physical limit any daemon on this machine works
// within. The writer sends every record to every reader open when it was
// made; "bulk" gathers records into 64 KiB writes, "each" makes one write()
// per record and reader (what a server that never batches would cost).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "bench/compare/peer.h"

namespace kova_compare {
namespace {

// Copies fixed-size records from a writer straight into the sockets of its readers. RawPeer owns
// the list of write ends: NewReader creates a connected pair and adds one, NewWriter copies the
// list as it stands, so readers must be opened before the writer that is to serve them. A writer
// sends each record to its whole list, and a reader drops records with another namespace tag. Both
// descriptors of a pair belong to the RawReader, which therefore has to outlive the writers that
// use them, while RawPeer has to outlive its readers.
struct Record {
  uint32_t ns;  // the namespace's first four bytes
  uint32_t container;
  uint32_t attribute;
  uint32_t reserved;
  uint64_t value;
  uint64_t padding;
};
// Four 4-byte and two 8-byte fields make 32 bytes without gaps. The struct is sent as it lies in
// memory, and the reader cuts the stream in steps of this size.
static_assert(sizeof(Record) == 32);

uint32_t NsTag(const char* ns) {
  uint32_t tag = 0;
  // "w1" is filled up with zero bytes, while "work1" and "work2" both become "work": namespaces in
  // use together must differ within their first four bytes.
  std::memcpy(&tag, ns, std::min<size_t>(std::strlen(ns), 4));
  return tag;
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    // errno is left as write set it, for the caller's message.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Two connected stream sockets: [0] the reader's end, [1] the writer's.
bool ConnectedPair(bool tcp, int fds[2], std::string& error) {
  if (!tcp) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) return true;
    error = Errno("socketpair");
    return false;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address has port 0, so bind lets the kernel choose a free one; getsockname then stores it
  // in `address` for the connect.
  bool ok = listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  fds[1] = ok ? ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  // The listen backlog completes the connection before accept is called, which is why one thread
  // can do both in turn.
  ok = ok && fds[1] >= 0 && ::connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  fds[0] = ok ? ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ok = ok && fds[0] >= 0;
  // Built before the close calls, which could change errno.
  if (!ok) error = Errno("loopback TCP connection");
  if (listener >= 0) ::close(listener);
  if (!ok) {
    // fds[0] comes last, so on failure it is -1 and only the writer's end can be open.
    if (fds[1] >= 0) ::close(fds[1]);
    return false;
  }
  const int one = 1;
  ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

class RawPeer;

class RawReader final : public Reader {
 public:
  RawReader(RawPeer& peer, int read_fd, int write_fd, uint32_t ns)
      : peer_(peer), read_fd_(read_fd), write_fd_(write_fd), ns_(ns), buffer_(256 * 1024) {}
  ~RawReader() override;

  int64_t Poll(int timeout_ms, UpdateSink& sink) override {
    pollfd p{read_fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout_ms);
    if (ready == 0) return 0;
    if (ready < 0) {
      error_ = Errno("poll");
      return errno == EINTR ? 0 : -1;
    }
    // At most 31 bytes are left over from the previous call, so there is room to read.
    const ssize_t n = ::read(read_fd_, buffer_.data() + held_, buffer_.size() - held_);
    if (n <= 0) {
      error_ = n == 0 ? "closed" : Errno("read");
      return -1;
    }
    held_ += static_cast<size_t>(n);
    int64_t delivered = 0;
    size_t used = 0;
    for (; held_ - used >= sizeof(Record); used += sizeof(Record)) {
      Record r;
      std::memcpy(&r, buffer_.data() + used, sizeof r);
      // The loop step still runs on `continue`, so a foreign record is consumed without being
      // counted.
      if (r.ns != ns_) continue;
      sink.Update(true, r.value);
      ++delivered;
    }
    // A read may end inside a record: of 100 bytes, three records take 96 and the other 4 move to
    // the front to await the rest.
    std::memmove(buffer_.data(), buffer_.data() + used, held_ - used);
    held_ -= used;
    return delivered;
  }
  std::string Error() const override { return error_; }

 private:
  RawPeer& peer_;
  int read_fd_;
  int write_fd_;
  uint32_t ns_;
  std::vector<char> buffer_;
  size_t held_ = 0;
  std::string error_;
};

class RawWriter final : public Writer {
 public:
  RawWriter(std::vector<int> fds, bool bulk) : fds_(std::move(fds)), bulk_(bulk) {
    buffer_.reserve(kBulkBytes);
  }

  bool Set(const char* ns, uint32_t container, uint32_t attribute, uint64_t value) override {
    const Record r{NsTag(ns), container, attribute, 0, value, 0};
    // Unbuffered mode writes at once, so buffer_ stays empty and Flush has nothing to send.
    if (!bulk_) return Send(&r, sizeof r);
    buffer_.insert(buffer_.end(), reinterpret_cast<const char*>(&r), reinterpret_cast<const char*>(&r + 1));
    // 2047 records are 65504 bytes and stay queued; the 2048th makes it 65536 and triggers the
    // Flush, so the reserved space is not exceeded.
    return buffer_.size() < kBulkBytes || Flush();
  }
  bool Flush() override {
    const bool ok = buffer_.empty() || Send(buffer_.data(), buffer_.size());
    // Emptied after a failure too, since some readers may already have received the data.
    buffer_.clear();
    return ok;
  }
  bool Close() override { return Flush(); }
  std::string Error() const override { return error_; }

 private:
  static constexpr size_t kBulkBytes = 64 * 1024;
  bool Send(const void* data, size_t size) {
    // Readers are served one after the other with blocking writes, so a slow one delays those
    // behind it, and the first failure ends the round. With no readers this succeeds.
    for (int fd : fds_) {
      if (!WriteAll(fd, data, size)) {
        error_ = Errno("write");
        return false;
      }
    }
    return true;
  }

  // Borrowed from the readers; the writer does not close them.
  std::vector<int> fds_;
  bool bulk_;
  std::vector<char> buffer_;
  std::string error_;
};

class RawPeer final : public Peer {
 public:
  RawPeer(bool tcp, bool bulk) : tcp_(tcp), bulk_(bulk) {}
  std::string Name() const override {
    return std::string("loopback ") + (tcp_ ? "tcp" : "unix") + (bulk_ ? " (bulk)" : " (write per message)");
  }
  bool HasState() const override { return false; }

  std::unique_ptr<Writer> NewWriter(std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::make_unique<RawWriter>(write_fds_, bulk_);
  }
  std::unique_ptr<Reader> NewReader(const char* ns, bool with_state, std::string& error) override {
    if (with_state) {
      error = "a socket keeps no state";
      return nullptr;
    }
    int fds[2];
    if (!ConnectedPair(tcp_, fds, error)) return nullptr;
    // Taken only for the list; the sockets are made without holding up other threads.
    std::lock_guard<std::mutex> lock(mutex_);
    write_fds_.push_back(fds[1]);
    return std::make_unique<RawReader>(*this, fds[0], fds[1], NsTag(ns));
  }
  void Forget(int write_fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(write_fds_, write_fd);
  }

 private:
  bool tcp_;
  bool bulk_;
  std::mutex mutex_;
  std::vector<int> write_fds_;
};

RawReader::~RawReader() {
  // Must come before the close: once closed, the number can be given to a new reader's socket, and
  // Forget would then remove that one's entry.
  peer_.Forget(write_fd_);
  ::close(read_fd_);
  ::close(write_fd_);
}

}  // namespace

std::unique_ptr<Peer> NewRawPeer(bool tcp, bool bulk) { return std::make_unique<RawPeer>(tcp, bulk); }

}  // namespace kova_compare
