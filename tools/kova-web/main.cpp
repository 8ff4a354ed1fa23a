// kova-web: shows a kovad's tree over HTTP. Connects to the daemon as a
// viewer (feed.h), keeps a mirror (mirror.h) and serves it (web_server.h)
// until SIGINT or SIGTERM. The main thread only parses the command line and
// waits for the signal.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "system/kiv_daemon.h"
#include "tools/kova-web/feed.h"
#include "tools/kova-web/web_server.h"
#include "tools/kova/tool.h"

#ifndef KOVA_VERSION
// A string literal is required here, because the version flag joins it to "kova-web " by literal
// concatenation.
#define KOVA_VERSION "0"
#endif

namespace {

// The figures in this text are typed in, not taken from the option defaults or HttpLimits, so a
// changed default, the 64 KiB request limit or the 10 s write limit has to be changed here as
// well.
constexpr const char* kFooter = R"(Connecting to the daemon:
  kova-web opens the daemon's viewer endpoint like `kova watch`: through the
  Unix socket in its run directory (--socket, default /run/kova), or over
  TCP with --host/--port (--tls, --tls-ca as for kova). It reconnects by
  itself (0.5 s doubling to 30 s between attempts); every page and endpoint
  says whether it is connected. A new connection replaces the mirrored tree
  with the daemon's replay.

Serving:
  HTTP on --listen (default 127.0.0.1:8707, loopback only; port 0 picks a
  free one). The line "kova-web: serving http://..." on standard output
  names the address. Only GET and HEAD are answered.
    /                       the live page: tree, sparklines, filter, alerts
    /metrics                Prometheus text format (doc/web.md: naming)
    /api/v1/status          connection and counters
    /api/v1/tree?prefix=P   the tree under P as JSON
    /api/v1/alerts          the latest alerts
    /api/v1/history?path=P&name=N   recent samples of a numeric attribute
    /api/v1/events?prefix=P Server-Sent Events: the tree, "synced", then
                            every change and alert
  Anyone who can reach the address can read the whole tree: keep it on
  loopback, or put an authenticating proxy in front of it.

Limits on clients:
  Each HTTP connection holds a thread; at most --max-connections are open,
  --max-connections-per-address from one address (behind a proxy every
  client has the proxy's address: raise it). A connection over a cap is
  answered 503 at once. A request must arrive whole within
  --request-timeout and 64 KiB, a kept-alive connection is closed after
  --idle-timeout without a request, and a client that reads nothing for
  10 s is cut. Range is ignored: every answer is whole. An answer larger
  than --max-answer-bytes is refused with 500 and a line that says so.)";


bool IsLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Returns the process exit code: 0 after a clean stop, 2 for a usage error, 3 when the server
// cannot bind or its Run reports failure. Exceptions pass through to main.
int Run(int argc, char** argv) {
  kova_tool::GlobalOptions daemon;
  daemon.timeout_seconds = 5;
  std::string listen = "127.0.0.1:8707";
  kova_web::MirrorLimits limits;
  kova_web::HttpLimits http;
  // These three are held in seconds as the user types them and converted after parsing. The
  // conversion is unconditional, so these defaults win over the ones in MirrorLimits and
  // HttpLimits.
  size_t history_seconds = 300;
  double request_timeout = 10, idle_timeout = 5;

  CLI::App app{"kova-web: the tree of a kovad over HTTP - Prometheus metrics, a JSON and streaming API, and a live page.",
               "kova-web"};
  app.footer(kFooter);
  // Options copy these defaults when they are added, so this has to precede the add_option calls.
  // A repeated option then takes its last value instead of being an error.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_version_flag("--version", "kova-web " KOVA_VERSION);
  app.add_option("--socket", daemon.socket, "Unix socket of the daemon, or its run directory")
      ->type_name("PATH")
      ->capture_default_str();
  app.add_option("--host", daemon.host, "Connect to the daemon over TCP instead of the socket")->type_name("HOST");
  // The empty description keeps the range check but leaves its text out of the help.
  app.add_option("--port", daemon.port, "TCP port of the daemon")
      ->type_name("PORT")
      ->capture_default_str()
      ->check(CLI::Range(1, 65535).description(""));
  app.add_flag("--tls", daemon.tls, "Speak TLS to the daemon (with --host)");
  app.add_option("--tls-ca", daemon.tls_ca, "CA file that verifies the daemon's certificate (implies --tls)")
      ->type_name("FILE")
      ->check(CLI::ExistingFile.description(""));
  app.add_option("--listen", listen, "Address and port to serve HTTP on")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--alerts", limits.alerts, "Alerts kept for the page and /api/v1/alerts")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000).description(""));
  // The lower bound matters: a ring with a capacity of 0 would store nothing at all.
  app.add_option("--history-samples", limits.history.samples_per_attribute,
                 "Samples kept per numeric attribute (at most one per second)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000).description(""));
  // A budget of 0 is accepted. Each numeric attribute still keeps one sample, because an empty
  // ring may take its first sample regardless of the budget.
  app.add_option("--history-budget", limits.history.total_samples,
                 "Samples kept by all attributes together (16 bytes each); beyond it rings stop growing")
      ->type_name("N")
      ->capture_default_str();
  // This limits what is served, not what is stored. An attribute that changes once a second fills
  // the default 120 samples in two minutes, so the default window of 300 s is filled only by
  // slower ones.
  app.add_option("--history-seconds", history_seconds, "How far back /api/v1/history reaches")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1, 86400).description(""));
  app.add_option("--max-event-clients", limits.max_streams, "Event-stream clients served at once")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000).description(""));
  // The cap applies to each stream by itself: with the defaults, 64 streams may together fall 64 *
  // 16 MiB = 1 GiB behind. The upper bound is 16 GiB, and size_t{1} is needed because shifting a
  // 32-bit int by 34 is undefined.
  app.add_option("--event-buffer-bytes", limits.stream_queue_bytes,
                 "Unsent bytes an event-stream client may fall behind before it is dropped")
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(CLI::Range(size_t{4096}, size_t{1} << 34).description(""));
  app.add_option("--max-connections", http.max_connections,
                 "HTTP connections at once (each is served by a thread; event streams count)")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{4096}).description(""));
  app.add_option("--max-connections-per-address", http.max_connections_per_address,
                 "HTTP connections at once from one client address")
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(size_t{1}, size_t{4096}).description(""));
  // The lower bound of 0.1 s becomes 100 ms below, so the cut to whole milliseconds cannot produce
  // a timeout of 0.
  app.add_option("--request-timeout", request_timeout,
                 "Seconds a client has to send a whole request (from connecting, or from its first byte)")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0).description(""));
  app.add_option("--idle-timeout", idle_timeout, "Seconds a kept-alive connection may wait for its next request")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(0.1, 3600.0).description(""));
  app.add_option("--max-answer-bytes", http.max_answer_bytes,
                 "Largest /metrics or JSON answer; a larger one is refused with an error (500), never cut short")
      ->type_name("BYTES")
      ->capture_default_str()
      ->check(CLI::Range(size_t{4096}, size_t{1} << 40).description(""));
  try {
    // --help and --version also leave parse as exceptions; their exit code of 0 tells them apart
    // from real errors.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help
    // A bad command line is a usage error (2), as for kova.
    std::fprintf(stderr, "kova-web: %s\nRun 'kova-web --help' for more information.\n", e.what());
    return 2;
  }
  // Has to come before the next check, so that --tls-ca without --host is refused too.
  if (!daemon.tls_ca.empty()) daemon.tls = true;
  if (daemon.tls && daemon.host.empty()) {
    std::fprintf(stderr, "kova-web: --tls needs --host: the Unix socket does not speak TLS\n");
    return 2;
  }
  limits.history_window_us = static_cast<int64_t>(history_seconds) * 1000000;

  kova_web::ServerOptions server_options;
  std::string error;
  if (!kova_web::ParseListen(listen, server_options.host, server_options.port, error)) {
    std::fprintf(stderr, "kova-web: %s\n", error.c_str());
    return 2;
  }
  // Fractions survive down to a millisecond: 2.5 s becomes 2500 ms. Both timeouts must be set
  // before http is copied into the server options.
  http.request_timeout = std::chrono::milliseconds(static_cast<int64_t>(request_timeout * 1000));
  http.idle_timeout = std::chrono::milliseconds(static_cast<int64_t>(idle_timeout * 1000));
  server_options.http = http;
  // Lowering --max-connections alone can lead here, for example to 50 while the stream limit stays
  // at its default of 64. It is a warning, not an error: the server runs with both limits as
  // given.
  if (limits.max_streams > http.max_connections) {
    std::fprintf(stderr,
                 "kova-web: WARNING: --max-event-clients %zu is more than --max-connections %zu: each event stream "
                 "holds a connection, so at most %zu can be open\n",
                 limits.max_streams, http.max_connections, http.max_connections);
  }

  // Signals are taken by this thread alone (sigwait below); every thread
  // started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A thread started before this call would keep the signals unblocked, and their default action
  // would end the process without the orderly stop below. A signal that arrives before sigwait
  // stays pending and is not lost.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Declared before the server and the feed, which both work on it, so that it is destroyed after
  // them.
  kova_web::Mirror mirror(limits);
  kova_web::WebServer server(mirror, server_options);
  // Binding comes before the feed is started, so a port already in use ends the program without a
  // session to the daemon.
  if (!server.Bind(error)) {
    std::fprintf(stderr, "kova-web: %s\n", error.c_str());
    return 3;
  }
  kova_web::Feed feed(mirror, daemon);
  feed.Start();
  bool served = true;
  // The serving thread writes served and this thread reads it only after the join, so it needs no
  // atomic.
  std::thread serving([&] { served = server.Run(); });

  const std::string& host = server_options.host;
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" is shown
  // as "[::1]".
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The port comes from the server, not from the options, because a requested port 0 is replaced
  // by a free one.
  std::printf("kova-web: serving http://%s:%d/ (daemon: %s)\n", shown.c_str(), server.port(), feed.Address().c_str());
  // Standard output is fully buffered when it is a pipe or a file; without the flush a script
  // waiting for this line would not see it.
  std::fflush(stdout);
  if (!IsLoopback(host)) {
    std::fprintf(stderr, "kova-web: WARNING: listening on %s: everyone who reaches it can read the whole tree\n",
                 host.c_str());
  }

  int sig = 0;
  sigwait(&signals, &sig);
  std::fprintf(stderr, "kova-web: stopping\n");
  // Stop has to precede the join, which waits for Run to return. The feed is stopped after that,
  // once serving has ended.
  server.Stop();
  serving.join();
  feed.Stop();
  return served ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the client has closed would otherwise kill the whole process; with the
  // signal ignored the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  kova_tool::SetDataDirectoryBesideExecutable();
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kova-web: internal error: %s\n", e.what());
  }
  // Reached only after an exception; 6 keeps an internal error distinct from the codes Run
  // returns.
  return 6;
}
