// DeadlineStream: a connection's reads bounded per request, its writes by
// progress.
#include "tools/kova-web/deadline_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kova_web {
namespace {

// How often a wait looks whether the server stops.
constexpr auto kStopSlice = std::chrono::milliseconds(100);

}  // namespace

// On failure `ip` and `port` stay as the caller set them, so a default such as "?" survives.
bool SocketAddress(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  } else {
    // Neither IPv4 nor IPv6, for example a local socket: there is no numeric address to give.
    return false;
  }
  ip = text;
  return true;
}

// The first request's deadline starts here, so BeginRequest is needed only from the second on.
// `limits` and `stopping` are kept by reference and must outlive the stream.
DeadlineStream::DeadlineStream(int fd, const HttpLimits& limits, const std::atomic<bool>& stopping)
    : fd_(fd), limits_(limits), stopping_(stopping), deadline_(Clock::now() + limits.request_timeout) {}

void DeadlineStream::BeginRequest(Clock::time_point deadline) {
  deadline_ = deadline;
  // Bytes of a pipelined request already read belong to it.
  request_bytes_ = end_ - begin_;
}

bool DeadlineStream::WaitForRequest(std::chrono::milliseconds wait) {
  // Pipelined bytes already sit in the buffer, where poll would not see them.
  if (begin_ < end_) return true;
  return WaitFor(POLLIN, Clock::now() + wait);
}

bool DeadlineStream::WaitFor(short events, Clock::time_point until) const {
  for (;;) {
    if (stopping_.load(std::memory_order_relaxed)) return false;
    const auto now = Clock::now();
    if (now >= until) return false;
    const auto slice = std::min<Clock::duration>(until - now, kStopSlice);
    // Rounded up: a remainder of 0.4 ms cut to 0 would make poll return at once and spin until the
    // deadline.
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
    pollfd p{fd_, events, 0};
    const int rc = ::poll(&p, 1, ms);
    // A signal or an expired slice goes round again, with the stop flag and the time left checked
    // afresh.
    if (rc < 0 && errno != EINTR) return false;
    // An error or hang-up is "ready": the read or write that follows sees it.
    if (rc > 0) return true;
  }
}

bool DeadlineStream::is_readable() const { return begin_ < end_ || WaitFor(POLLIN, deadline_); }

bool DeadlineStream::is_writable() const {
  // Each call starts a new timeout, so a long answer may take any time as long as the socket keeps
  // accepting bytes.
  return WaitFor(POLLOUT, Clock::now() + limits_.write_timeout);
}

ssize_t DeadlineStream::read(char* ptr, size_t size) {
  if (begin_ == end_) {
    if (request_bytes_ >= limits_.max_request_bytes) return -1;
    if (!WaitFor(POLLIN, deadline_)) return -1;
    // The last receive shrinks to what the budget leaves: with a limit of 10000 and 8192 received,
    // room is 1808.
    const size_t room = std::min(sizeof buffer_, limits_.max_request_bytes - request_bytes_);
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_, room, 0);
    } while (n < 0 && errno == EINTR);
    // An orderly close (0) is reported as a failure too, like a timeout or a spent budget.
    if (n <= 0) return -1;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    request_bytes_ += end_;
  }
  // May return less than `size`: the caller gets what is buffered, and the socket is read again
  // only once that is used up.
  const size_t n = std::min(size, end_ - begin_);
  std::memcpy(ptr, buffer_ + begin_, n);
  begin_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t DeadlineStream::write(const char* ptr, size_t size) {
  if (!is_writable()) return -1;
  ssize_t n;
  do {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process; MSG_DONTWAIT keeps send from blocking past the timeout. The count sent may
    // be below `size`.
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // The socket was ready but took nothing after all: zero bytes of progress, not an error.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  return n;
}

void DeadlineStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  SocketAddress(fd_, true, ip, port);
}

void DeadlineStream::get_local_ip_and_port(std::string& ip, int& port) const {
  SocketAddress(fd_, false, ip, port);
}

}  // namespace kova_web
