// WebServer: kova-web's HTTP side, on cpp-httplib. Serves the page, the
// metrics and the JSON and event-stream API from a mirror; answers only GET
// and HEAD (405 for every other method), so nothing reached over HTTP can
// write to the daemon. Every response carries a content security policy
// that allows only the page's own script and style sheet, and nosniff.
//
// Threading: Bind, then Run on one thread (it serves on a pool of its own
// until Stop); Stop from any thread.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tools/kova-web/mirror.h"

namespace httplib {
class Server;
}

namespace kova_web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 8707;  // 0: any free port (port() tells which)
  // Threads that serve requests; each event-stream client holds one.
  size_t threads = 80;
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
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool running_ = false;         // guarded by mutex_
  bool stop_requested_ = false;  // guarded by mutex_
};

}  // namespace kova_web
