// EventStream: what one Server-Sent Events client is still to be sent. The
// mirror appends messages as changes happen (never blocking); the client's
// HTTP thread takes them and writes them to its socket. The queue is bounded
// in bytes: a client that reads too slowly is dropped, not buffered without
// limit. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace kova_web {

// One SSE message, formatted once and shared by every client that gets it.
using SseMessage = std::shared_ptr<const std::string>;

// "event: NAME\ndata: DATA\n\n"; `data` must hold no line break (JSON
// dumped without indentation).
SseMessage MakeSseMessage(std::string_view name, std::string_view data);

class EventStream {
 public:
  EventStream(std::string prefix, size_t max_queued_bytes)
      : prefix_(std::move(prefix)), max_bytes_(max_queued_bytes) {}

  // The subtree this client follows ("" for everything).
  const std::string& prefix() const { return prefix_; }

  // Queues `message`; false once the stream is dropped or closed (this
  // message pushing it over its limit drops it).
  bool Push(const SseMessage& message);
  // Waits up to `timeout` for queued messages and moves them all to `out`
  // (appended). False once the stream is dropped or closed and nothing is
  // left to send.
  bool Take(std::string& out, std::chrono::milliseconds timeout);
  // Ends the stream (shutdown); a waiting Take returns.
  void Close();
  bool dropped() const;
  bool closed() const;

 private:
  const std::string prefix_;
  const size_t max_bytes_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<SseMessage> queue_;  // guarded by mutex_
  size_t queued_bytes_ = 0;       // guarded by mutex_
  bool dropped_ = false;          // guarded by mutex_
  bool closed_ = false;           // guarded by mutex_
};

}  // namespace kova_web
