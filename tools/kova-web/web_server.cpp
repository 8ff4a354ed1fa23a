// Routes of kova-web's HTTP server.
#include "tools/kova-web/web_server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "tools/kova-web/assets.h"
#include "tools/kova-web/guarded_server.h"
#include "tools/kova/events.h"
#include "tools/kova/snapshot.h"

namespace kova_web {
namespace {

// Wall-clock time, so it can jump when the system clock is set. The handlers pass it to the mirror
// instead of letting each answer mix several clocks.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An event-stream client idle this long gets a comment line, which also
// finds clients that went away.
constexpr auto kKeepAlive = std::chrono::seconds(10);

// Moves `body` into the answer (the library's set_content copies it, and a
// scrape may be tens of megabytes).
void SetBody(httplib::Response& res, std::string body, const char* content_type) {
  res.body = std::move(body);
  res.set_header("Content-Type", content_type);
}

// An answer kova-web generated that would pass the limit: an error that
// names it, never a truncated answer.
void SendTooLarge(httplib::Response& res, size_t limit) {
  res.status = 500;
  res.set_content("kova-web: the answer would be larger than --max-answer-bytes (" + std::to_string(limit) +
                      " bytes); raise it, or ask for less (/api/v1/tree?prefix=...)\n",
                  "text/plain");
}

// Dumps the whole value first and measures it afterwards. The comparison is >= because a newline
// is still to be added: with a limit of 100, a 99-byte dump goes out as 100 bytes and a 100-byte
// dump is refused. In that case `status` is dropped and the answer is a 500.
void SendJson(httplib::Response& res, const nlohmann::json& json, size_t limit, int status = 200) {
  std::string body = kova_tool::DumpJsonLine(json);
  if (body.size() >= limit) {
    SendTooLarge(res, limit);
    return;
  }
  body += '\n';
  res.status = status;
  SetBody(res, std::move(body), "application/json");
}

// SIZE_MAX switches the size check off, so an error is never replaced by the too-large answer,
// however small the configured limit.
void SendError(httplib::Response& res, int status, const std::string& message, bool connected) {
  SendJson(res, {{"error", message}, {"connected", connected}}, SIZE_MAX, status);
}

// The prefix parameter as the daemon reads paths ("a..b." is "a.b").
std::string Prefix(const httplib::Request& req) { return kova_tool::NormalisePath(req.get_param_value("prefix")); }

// What one event-stream response has still to write.
struct StreamState {
  std::shared_ptr<EventStream> stream;
  std::string prefix;
  // Where the next TreeChunk call resumes; its `done` flag ends the snapshot phase.
  TreeCursor cursor;
  // Phases only move forward, and each call of the content provider performs one step of the
  // current one.
  enum class Phase { kStart, kSnapshot, kLive } phase = Phase::kStart;
  std::string buffer;
};

}  // namespace

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:8707" gives
// "::1" and 8707. `host` and `port` may already be overwritten when this returns false, so use
// them only after true.
bool ParseListen(const std::string& text, std::string& host, int& port, std::string& error) {
  const size_t colon = text.rfind(':');
  // Refusing a trailing colon here guarantees at least one character after it; otherwise "host:"
  // would pass the digit loop as port 0, which means any free port.
  if (colon == std::string::npos || colon + 1 == text.size()) {
    error = "--listen '" + text + "' is not ADDRESS:PORT";
    return false;
  }
  host = text.substr(0, colon);
  // "[]" becomes empty here and is refused by the next check.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) {
    error = "--listen '" + text + "' names no address (use 127.0.0.1:PORT, or 0.0.0.0:PORT for every interface)";
    return false;
  }
  const std::string digits = text.substr(colon + 1);
  port = 0;
  for (char c : digits) {
    // Testing the range before multiplying keeps `port` at 655359 or less, so a long digit string
    // cannot overflow it. "70000" leaves the loop as 70000 and is caught below; "700000" stops at
    // its sixth digit with -1.
    if (c < '0' || c > '9' || port > 65535) {
      port = -1;
      break;
    }
    port = port * 10 + (c - '0');
  }
  if (port < 0 || port > 65535) {
    error = "--listen '" + text + "': the port must be a number from 0 to 65535";
    return false;
  }
  return true;
}

// The server is built from options_.http, not from the moved-from parameter, so options_ must stay
// declared before server_. The mirror is held by reference and has to outlive this object.
WebServer::WebServer(Mirror& mirror, ServerOptions options)
    : mirror_(mirror), options_(std::move(options)), server_(std::make_unique<GuardedServer>(options_.http)) {
  // SO_REUSEADDR only: the library would also set SO_REUSEPORT, which lets
  // a second kova-web bind the same port and quietly take half the
  // requests; a port in use must be an error.
  server_->set_socket_options([](socket_t socket) {
    int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server_->set_default_headers({
      {"Content-Security-Policy", "default-src 'self'; script-src 'self'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      // Every answer is whole (guarded_server.h says why).
      {"Accept-Ranges", "none"},
  });
  AddRoutes();
}

WebServer::~WebServer() { Stop(); }

bool WebServer::Bind(std::string& error) {
  // Cleared so that a failure which sets no errno is reported without a stale, unrelated cause.
  errno = 0;
  if (options_.port == 0) {
    port_ = server_->bind_to_any_port(options_.host);
  } else {
    port_ = server_->bind_to_port(options_.host, options_.port) ? options_.port : -1;
  }
  if (port_ <= 0) {
    // Saved before the message is built, since the string operations may change errno.
    const int cause = errno;
    error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
    if (cause != 0) error += std::string(": ") + std::strerror(cause);
    return false;
  }
  return true;
}

// The check of stop_requested_ and the setting of running_ share one lock, so Stop either sees a
// running server and waits for it, or comes first and makes this return true without serving.
// Nothing resets stop_requested_, so a stopped server cannot be run again.
bool WebServer::Run() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_requested_) return true;
    running_ = true;
  }
  // Blocks for the whole serving time, so mutex_ must not be held here: Stop needs it.
  const bool served = server_->listen_after_bind();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  stopped_.notify_all();
  return served;
}

// Streams are closed first because an event-stream response has no natural end: its provider
// finishes only on a closed stream or a failed write. If Run is not active, the loop is skipped
// and only the request is recorded.
void WebServer::Stop() {
  mirror_.CloseStreams();
  std::unique_lock<std::mutex> lock(mutex_);
  stop_requested_ = true;
  // The library's stop() only acts once its loop runs, which Run may not
  // have reached yet: look again until the loop has ended.
  bool told = false;
  while (running_) {
    if (!told && server_->is_running()) {
      server_->Shutdown();
      told = true;
    }
    // Waiting releases mutex_, which Run needs to clear running_. The 10 ms limit matters because
    // nothing signals the moment the library's loop starts.
    stopped_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

void WebServer::AddRoutes() {
  // Only reading is served: anything but GET and HEAD is refused before
  // routing, whatever the path.
  server_->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Unhandled lets the request go on to the routes; Handled below ends it with the 405.
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("kova-web serves only GET and HEAD: it has no way to change the daemon\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  server_->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // Fills in only answers without a body, so the JSON 404 from the history route reaches the
    // client unchanged.
    if (res.status == 404 && res.body.empty()) {
      res.set_content("not found: " + req.path + " (see / for the page, /metrics and /api/v1/...)\n", "text/plain");
    }
  });
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      // Rethrowing is the way to reach the exception's text; anything not derived from
      // std::exception is answered with the bare "internal error".
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what += ": ";
      what += e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(what + "\n", "text/plain");
  });

  for (const char* path : {"/", "/index.html", "/app.js", "/style.css"}) {
    server_->Get(path, [](const httplib::Request& req, httplib::Response& res) {
      const Asset* asset = FindAsset(req.path == "/index.html" ? "/" : req.path);
      res.set_content(asset->body.data(), asset->body.size(), std::string(asset->content_type).c_str());
    });
  }

  server_->Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    const size_t limit = options_.http.max_answer_bytes;
    // The limit goes into the rendering itself, and an empty optional is answered as too large.
    std::optional<std::string> text = mirror_.RenderMetrics(NowUs(), limit);
    if (!text) {
      SendTooLarge(res, limit);
      return;
    }
    SetBody(res, std::move(*text), "text/plain; version=0.0.4; charset=utf-8");
  });

  server_->Get("/api/v1/status", [this](const httplib::Request&, httplib::Response& res) {
    const MirrorStatus s = mirror_.Status(NowUs());
    nlohmann::json json = {{"connected", s.connected},      {"daemon", s.daemon},
                           {"attributes", s.attributes},    {"containers", s.containers},
                           {"changes", s.changes},          {"changes_per_second", s.changes_per_second},
                           {"alerts", s.alerts},            {"reconnects", s.reconnects},
                           {"event_clients", s.streams}};
    // The "error" key is present only when there is something to report, so clients must treat it
    // as optional.
    if (!s.error.empty()) json["error"] = s.error;
    SendJson(res, json, options_.http.max_answer_bytes);
  });

  server_->Get("/api/v1/tree", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = Prefix(req);
    nlohmann::json containers = mirror_.Tree(prefix);
    // Fetched separately from the tree, so the status may describe a slightly later moment than
    // the containers.
    const MirrorStatus s = mirror_.Status(NowUs());
    SendJson(res, {{"connected", s.connected}, {"daemon", s.daemon}, {"prefix", prefix},
                   {"containers", std::move(containers)}},
             options_.http.max_answer_bytes);
  });

  server_->Get("/api/v1/alerts", [this](const httplib::Request&, httplib::Response& res) {
    nlohmann::json alerts = mirror_.Alerts();
    const MirrorStatus s = mirror_.Status(NowUs());
    SendJson(res, {{"connected", s.connected}, {"daemon", s.daemon}, {"alerts", std::move(alerts)}},
             options_.http.max_answer_bytes);
  });

  server_->Get("/api/v1/history", [this](const httplib::Request& req, httplib::Response& res) {
    const int64_t now = NowUs();
    const bool connected = mirror_.Status(now).connected;
    // Only a missing parameter is a 400; an empty one passes on to the lookup.
    if (!req.has_param("path") || !req.has_param("name")) {
      SendError(res, 400, "history needs both parameters: ?path=CONTAINER&name=ATTRIBUTE", connected);
      return;
    }
    // The path is normalised, so "a..b." finds "a.b", but the name is looked up exactly as given.
    const std::string path = kova_tool::NormalisePath(req.get_param_value("path"));
    const std::string name = req.get_param_value("name");
    nlohmann::json samples;
    if (!mirror_.History(path, name, now, samples)) {
      SendError(res, 404, "no numeric attribute '" + name + "' in container '" + path + "'", connected);
      return;
    }
    SendJson(res, {{"connected", connected}, {"path", path}, {"name", name}, {"samples", std::move(samples)}},
             options_.http.max_answer_bytes);
  });

  server_->Get("/api/v1/events", [this](const httplib::Request& req, httplib::Response& res) {
    auto state = std::make_shared<StreamState>();
    state->prefix = Prefix(req);
    // Subscribing comes before the first tree chunk is read: a later subscription would leave a
    // gap between the copied tree and the live events.
    state->stream = mirror_.Subscribe(state->prefix);
    if (!state->stream) {
      SendError(res, 503,
                "too many event-stream clients (at most " + std::to_string(mirror_.limits().max_streams) + ")",
                mirror_.Status(NowUs()).connected);
      return;
    }
    // Asks a buffering reverse proxy such as nginx to pass events on at once.
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, state](size_t, httplib::DataSink& sink) {
          std::string& out = state->buffer;
          out.clear();
          switch (state->phase) {
            case StreamState::Phase::kStart:
              // Tells the browser's EventSource to wait 3 seconds before reconnecting.
              out = "retry: 3000\n\n";
              out += *mirror_.StatusMessage(NowUs());
              state->phase = StreamState::Phase::kSnapshot;
              break;
            case StreamState::Phase::kSnapshot: {
              // Lets Stop end a response that is still copying a large tree.
              if (state->stream->closed()) return false;
              nlohmann::json containers = nlohmann::json::object();
              // One chunk per provider call, so a large tree goes out as several "tree" messages
              // that the client has to merge.
              mirror_.TreeChunk(state->prefix, state->cursor, containers);
              if (!containers.empty()) {
                out = *MakeSseMessage("tree", kova_tool::DumpJsonLine({{"containers", std::move(containers)}}));
              }
              if (state->cursor.done) {
                // Appended, not assigned, because the last chunk may share this write. A prefix
                // that matches nothing yields "synced" alone.
                out += *MakeSseMessage("synced", "{}");
                state->phase = StreamState::Phase::kLive;
              }
              break;
            }
            case StreamState::Phase::kLive:
              // Waits up to kKeepAlive; true with nothing taken means the stream was merely quiet.
              if (!state->stream->Take(out, kKeepAlive)) return false;
              if (out.empty()) out = ": keep-alive\n\n";
              break;
          }
          // An empty step is skipped but keeps the response going; in chunked encoding a
          // zero-length chunk would mark the end of the body.
          return out.empty() || sink.write(out.data(), out.size());
        },
        [this, state](bool) { mirror_.Unsubscribe(state->stream); });
  });
}

}  // namespace kova_web
