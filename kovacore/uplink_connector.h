// kovacore:uplink-conn, the uplink connector: keeps one connection to an
// upstream daemon's kova-uplink endpoint (log-in type 1, activation at API
// level 2), reports it up and lost to its IKOVAUplinkContext, and forwards
// changes and alerts as packets 1 to 5 of that endpoint.
//
// Declared here: the policy pieces the connector is made of, as pure
// functions tests can reach (when a password may travel in clear, the
// back-off between attempts), and the factory. The component's threading
// contract is in system/kova_uplink.h: forwarding calls are safe from any
// thread and never block; callbacks come from the connector's own thread;
// releasing the last reference stops and joins it (it must not be released
// from inside its own callbacks).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "system/kiv_ipc_client.h"
#include "system/kiv_types.h"

namespace kovacore {

// "localhost" (with or without a final dot), or an IPv4 or IPv6 loopback
// address literal.
bool IsLoopbackHost(std::string_view host);

// Empty when a log-in may be sent to host:port with `options`: over TLS, to
// a loopback host, or in clear when kiv.conf sets [ipc-client] tls = false
// itself. Otherwise the reason it is refused, naming the host and the
// setting (never the password).
std::string UplinkLoginRefusal(std::string_view host, uint16 port, const kivIpcClientOptions& options);

struct UplinkBackoff {
  std::chrono::milliseconds first{1000};  // after the first failure
  std::chrono::milliseconds most{30000};  // the cap
  // A connection that stayed active this long starts the back-off afresh.
  std::chrono::milliseconds stable{10000};
};

// The wait before the next attempt after `failures` (>= 1) attempts in a
// row that failed: `first` doubled per further failure, capped at `most`,
// stretched by up to a quarter by `random01` (in [0, 1)) so that many
// daemons cut off together do not come back in step; never above `most`.
std::chrono::milliseconds UplinkRetryDelay(const UplinkBackoff& backoff, uint32 failures, double random01);

// Makes connectors created from now on use `backoff` (short times for
// tests); null restores the defaults.
void TEST_SetUplinkBackoff(const UplinkBackoff* backoff);
UplinkBackoff CurrentUplinkBackoff();

}  // namespace kovacore
