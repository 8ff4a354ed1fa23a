// DeadlineStream: the httplib::Stream kova-web serves one connection
// through. Unlike the library's own it bounds the whole request, not each
// read: a request must arrive within a deadline and a byte budget, so a
// client that trickles one byte at a time is cut as surely as a silent one.
// A write fails when the client has read nothing for the write timeout.
// Every wait also ends when `stopping` becomes true.
//
// Threading: used by the one thread that serves its connection. It does not
// own the socket: the caller closes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

#include "tools/kova-web/http_limits.h"

namespace kova_web {

class DeadlineStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineStream(int fd, const HttpLimits& limits, const std::atomic<bool>& stopping);
  DeadlineStream(const DeadlineStream&) = delete;
  DeadlineStream& operator=(const DeadlineStream&) = delete;

  // The next request must arrive whole by `deadline`, within the limit of
  // request bytes.
  void BeginRequest(Clock::time_point deadline);
  // Waits up to `wait` for the first byte of another request; false when
  // none came, the client closed or the server stops.
  bool WaitForRequest(std::chrono::milliseconds wait);

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Polls for `events` until `until`, in short slices so that a stop is
  // seen; true when the socket is ready.
  bool WaitFor(short events, Clock::time_point until) const;

  const int fd_;
  const HttpLimits& limits_;
  const std::atomic<bool>& stopping_;
  Clock::time_point deadline_;
  size_t request_bytes_ = 0;  // received since BeginRequest
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The numeric address and port of a socket's peer (`peer`) or its own end;
// false when the socket has none.
bool SocketAddress(int fd, bool peer, std::string& ip, int& port);

}  // namespace kova_web
