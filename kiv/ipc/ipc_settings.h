// The IPC server's settings: the [ipc] table of kiv.conf, read once when a
// server is created. Every key is optional; a missing key keeps its default
// and a value out of range keeps its default with a "WARNING:" trace.
//
// IpcSettings is a value class. LoadIpcSettings and the test override are
// safe from any thread.
#pragma once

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
  // Endpoints that peers on other hosts may open.
  std::vector<std::string> remote_endpoints = {"kova-uplink"};
  // A PING goes out when nothing was sent for this long; 0 sends none.
  uint32 heartbeat_ms = 10'000;
  // A connection that received nothing for this long is closed; 0 never.
  uint32 idle_timeout_ms = 30'000;
  // Both set: the IP listener speaks TLS from the first byte.
  std::string tls_certificate;
  std::string tls_private_key;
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
