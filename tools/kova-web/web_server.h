// WebServer: kova-web's HTTP side, on cpp-httplib. Serves the page, the
// metrics and the JSON and event-stream API from a mirror; answers only GET
// and HEAD (405 for every other method), so nothing reached over HTTP can
// write to the daemon. Every response carries a content security policy
// that allows only the page's own script and style sheet, and nosniff.
//
// What clients may cost (connections, timeouts, request and answer sizes)
// is bounded by the HttpLimits in ServerOptions: see guarded_server.h.
//
// Threading: Bind, then Run on one thread (it serves each connection on a
// thread of its own until Stop); Stop from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tools/kova-web/http_limits.h"
#include "tools/kova-web/mirror.h"

namespace kova_web {

class GuardedServer;

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8707;  // 0: any free port (port() tells which)
  // Each connection, event streams included, holds one of the
  // `http.max_connections` serving threads while it is open.
  HttpLimits http;
};

// Splits "HOST:PORT" or "[V6]:PORT" into its parts; false with `error`
// naming what is wrong.
bool ParseListen(const std::string& text, std::string& host, int& port, std::string& error);

class WebServer {
 public:
  WebServer(Mirror& mirror, ServerOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Binds the listening socket; false with `error` (address in use, ...).
  bool Bind(std::string& error);
  int port() const { return port_; }
  // Serves until Stop; false when serving failed. Returns at once when
  // Stop came first.
  bool Run();
  // Ends Run (whether or not it has started serving yet) and waits for it.
  void Stop();

 private:
  void AddRoutes();

  Mirror& mirror_;
  const ServerOptions options_;
  std::unique_ptr<GuardedServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;         // guarded by mutex_
  bool stop_requested_ = false;  // guarded by mutex_
};

}  // namespace kova_web
