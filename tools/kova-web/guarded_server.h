// GuardedServer: the cpp-httplib server with kova-web's limits on what
// clients may cost. It replaces the library's connection handling (its own
// reads bound only each read, and its queue of connections waiting for a
// thread has no bound) and keeps its parsing, routing and writing:
//  * each connection gets a thread of its own, up to `max_connections`;
//    one over that cap, or over `max_connections_per_address` for its
//    peer, is answered 503 and closed at once, never queued;
//  * every request must arrive whole within `request_timeout` and
//    `max_request_bytes` (DeadlineStream), a kept-alive connection may wait
//    `idle_timeout` for its next one, a write may stall `write_timeout`;
//  * Range is ignored: every answer is whole (200, never 206).
// Refusals are reported on standard error, at most one line a second.
//
// Threading: as httplib::Server. Call Shutdown (from any thread) instead of
// stop(): it also ends the waits of every connection within a fraction of a
// second.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include <httplib.h>

#include "system/kiv_sync.h"
#include "tools/kova-web/connection_budget.h"
#include "tools/kova-web/http_limits.h"

namespace kova_web {

class GuardedServer final : public httplib::Server {
 public:
  explicit GuardedServer(const HttpLimits& limits);
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  void Shutdown();
  const HttpLimits& limits() const { return limits_; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Answers 503 with `why` without waiting for the client, and closes.
  void Refuse(socket_t sock, const std::string& peer, const std::string& why);

  const HttpLimits limits_;
  ConnectionBudget budget_;
  std::atomic<bool> stopping_{false};
  kivFastMutex report_mutex_;
  std::chrono::steady_clock::time_point last_report_ KIV_GUARDED_BY(report_mutex_);
  size_t unreported_ KIV_GUARDED_BY(report_mutex_) = 0;
};

}  // namespace kova_web
