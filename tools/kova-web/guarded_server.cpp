// GuardedServer: connection caps, request deadlines and whole answers over
// cpp-httplib.
#include "tools/kova-web/guarded_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/kova-web/deadline_stream.h"

namespace kova_web {
namespace {

// Requests served on one connection before it is closed, so that no client
// keeps a thread for ever by asking again and again.
constexpr size_t kRequestsPerConnection = 1000;

// Set on the accepting thread while it closes a connection over the total
// cap (the library hands the socket to the queue, not the number).
thread_local bool t_over_total = false;

// The library's queue of accepted connections: a thread each, at most the
// total cap of them; past it a connection is refused on the accepting
// thread instead of waiting for a thread.
class ConnectionQueue final : public httplib::TaskQueue {
 public:
  explicit ConnectionQueue(ConnectionBudget& budget) : budget_(budget), pool_(budget.max_total()) {}

  void enqueue(std::function<void()> fn) override {
    if (budget_.TakeSlot()) {
      pool_.enqueue([this, fn = std::move(fn)] {
        fn();
        budget_.ReturnSlot();
      });
      return;
    }
    t_over_total = true;
    fn();
    t_over_total = false;
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  ConnectionBudget& budget_;
  httplib::ThreadPool pool_;
};

}  // namespace

GuardedServer::GuardedServer(const HttpLimits& limits)
    : limits_(limits),
      budget_(limits.max_connections == 0 ? 1 : limits.max_connections,
              limits.max_connections_per_address == 0 ? 1 : limits.max_connections_per_address) {
  new_task_queue = [this] { return new ConnectionQueue(budget_); };
  set_payload_max_length(limits_.max_request_bytes);
  // What the Keep-Alive header of each answer tells the client.
  set_keep_alive_max_count(kRequestsPerConnection);
  set_keep_alive_timeout(std::max<time_t>(1, std::chrono::ceil<std::chrono::seconds>(limits_.idle_timeout).count()));
}

void GuardedServer::Shutdown() {
  stopping_.store(true);
  stop();
}

void GuardedServer::Refuse(socket_t sock, const std::string& peer, const std::string& why) {
  const std::string body = "kova-web: " + why + "\n";
  const std::string answer =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nX-Content-Type-Options: nosniff\r\n"
      "Retry-After: 5\r\nConnection: close\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  // The answer fits any fresh socket's buffer; a client that cannot take it
  // at once loses it, never a thread.
  (void)::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);

  const auto now = std::chrono::steady_clock::now();
  kivAutoLockFastMutex lock(report_mutex_);
  if (now - last_report_ < std::chrono::seconds(1)) {
    ++unreported_;
    return;
  }
  last_report_ = now;
  std::string line = "kova-web: WARNING: refusing the connection from " + peer + ": " + why;
  if (unreported_ > 0) line += " (and " + std::to_string(unreported_) + " more refused since the last such line)";
  unreported_ = 0;
  std::fprintf(stderr, "%s\n", line.c_str());
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  std::string peer = "?";
  int port = 0;
  SocketAddress(sock, true, peer, port);
  if (t_over_total) {
    Refuse(sock, peer, "too many connections (at most " + std::to_string(budget_.max_total()) + ")");
    return true;
  }
  if (!budget_.TakeAddress(peer)) {
    Refuse(sock, peer,
           "too many connections from " + peer + " (at most " + std::to_string(budget_.max_per_address()) + ")");
    return true;
  }

  {
    DeadlineStream stream(sock, limits_, stopping_);
    for (size_t served = 0; served < kRequestsPerConnection && !stopping_.load(); ++served) {
      if (served > 0) {
        if (!stream.WaitForRequest(limits_.idle_timeout)) break;
        stream.BeginRequest(DeadlineStream::Clock::now() + limits_.request_timeout);
      }
      const bool last = served + 1 == kRequestsPerConnection || stopping_.load();
      bool closed = false;
      // Every answer is whole: a range of one rendering could not be joined
      // to a range of the next (the tree changes between them), and a list
      // of ranges would multiply an answer of megabytes many times over.
      const bool ok = process_request(stream, last, closed, [](httplib::Request& req) { req.ranges.clear(); });
      if (!ok || closed) break;
    }
  }
  budget_.ReturnAddress(peer);
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return true;
}

}  // namespace kova_web
