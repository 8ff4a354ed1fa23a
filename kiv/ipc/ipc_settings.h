// The IPC server's settings: the [ipc] table of kiv.conf, read once when a
// server is created. Every key is optional; a missing key keeps its default
// and a value out of range keeps its default with a "WARNING:" trace.
//
// IpcSettings is a value class. LoadIpcSettings and the test override are
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "system/kiv_types.h"

namespace kiv::ipc {

struct IpcSettings {
  // Address of the IP listener; "::" or "0.0.0.0" listens on every interface.
  std::string listen_address = "127.0.0.1";
  // Largest accepted frame, counting its kind byte and payload.
  uint32 max_frame_bytes = 16u * 1024u * 1024u;
  // Unsent output per connection: above the soft limit a connection that
  // drained nothing for the idle timeout is stalled; above the hard limit it
  // is stalled at once.
  uint64 send_soft_limit_bytes = 64ull * 1024 * 1024;
  uint64 send_hard_limit_bytes = 1024ull * 1024 * 1024;
  // Unsent output of all connections together: beyond it, the connection
  // that has gone longest without draining is cut (kiv 6).
  uint64 send_total_limit_bytes = 1024ull * 1024 * 1024;
  // What the unfinished frames of all connections together may hold in
  // memory: beyond it, the connection holding the largest one is cut
  // (kiv 46).
  uint64 receive_total_limit_bytes = 256ull * 1024 * 1024;
  // Endpoints that peers on other hosts may open; absent: those the
  // server's owner names (IKIVIpcServer::SetRemoteEndpoints), none by default.
  std::optional<std::vector<std::string>> remote_endpoints;
  // A PING goes out when nothing was sent for this long; 0 sends none.
  uint32 heartbeat_ms = 10'000;
  // A connection that received nothing for this long is closed; 0 never.
  uint32 idle_timeout_ms = 30'000;
  // Until ACTIVATE: the largest accepted frame (room for an AUTH with a
  // long ident and password), the time from connecting to a complete HELLO,
  // and the time from HELLO to a complete ACTIVATE. 0: no deadline.
  uint32 max_handshake_frame_bytes = 16u * 1024u;
  uint32 hello_timeout_ms = 5'000;
  uint32 activate_timeout_ms = 10'000;
  // A frame whose first byte has arrived must be complete within this
  // time; 0: no deadline. Bytes of a frame count as the peer's progress only
  // within it, so a peer that trickles bytes is still cut.
  uint32 frame_timeout_ms = 30'000;
  // Connections at once: over TCP in total, over TCP from one address, over
  // the local socket (a budget of its own, so TCP peers never lock out local
  // clients), and, per transport, not yet activated. Lowered at start-up to
  // what the descriptor limit leaves room for. 0: no cap. Of the TCP
  // connections not yet activated one address may hold only its share;
  // when all are taken, the oldest of the address holding the most makes
  // room for a newcomer.
  uint32 max_connections = 1024;
  uint32 max_connections_per_address = 64;
  uint32 max_local_connections = 1024;
  uint32 max_pending_connections = 128;
  uint32 max_pending_per_address = 8;
  // A refused AUTH delays the next one from the same peer address: the
  // first wait, doubled per failure up to the maximum. Each quiet period of
  // twice the maximum forgets one failure. 0: no back-off.
  uint32 login_backoff_ms = 1'000;
  uint32 login_backoff_max_ms = 30'000;
  // I/O threads, each with the connections it was given; a connection
  // stays on one thread, so two threads serve two busy peers at once.
  uint32 io_threads = 2;
  // Busy-polling: an I/O thread that has just run a handler (read input,
  // wrote output) polls its sockets without sleeping for this long before it
  // sleeps in the reactor again, so the next frame of a steady stream is
  // picked up without a wake-up. Costs CPU while traffic flows (up to a
  // whole core per busy I/O thread when frames come closer together than
  // the window), nothing while idle. 0: off, every wait sleeps.
  uint32 busy_poll_us = 0;
  // Both set: the IP listener speaks TLS from the first byte.
  std::string tls_certificate;
  std::string tls_private_key;
  // Login checks (a handler's ipcAuthenticate, which may hash a password)
  // run on this many threads of their own, never on an I/O thread; at most
  // `login_check_queue` wait for one, and a login beyond that is refused at
  // once with a time to retry.
  uint32 login_check_threads = 2;
  uint32 login_check_queue = 16;
};

// Reads [ipc] of kiv.conf in the configuration directory into `settings`
// (defaults for what is absent). False, with the last error set, when the
// file exists but cannot be read or parsed: a server must not run with
// defaults that may be less strict than what the administrator configured.
bool LoadIpcSettings(IpcSettings& settings);

// Makes every server created from now on use `settings` instead of kiv.conf
// (short timeouts and small limits for tests); null restores kiv.conf.
KIV_API void TEST_SetIpcSettings(const IpcSettings* settings);

}  // namespace kiv::ipc
