// HttpLimits: what one HTTP client, or all of them together, may cost
// kova-web. Plain settings, constant once the server is built.
#pragma once

#include <chrono>
#include <cstddef>

namespace kova_web {

struct HttpLimits {
  // Connections open at once, in total and from one peer address. Each
  // connection is served by a thread of its own, so the total is also the
  // number of serving threads; a connection over either cap is answered 503
  // and closed at once.
  size_t max_connections = 256;
  size_t max_connections_per_address = 32;
  // A request must arrive whole (request line, headers and any body) within
  // this time: from the connection's opening for the first request, from
  // its first byte for the next ones. A client that trickles or sends
  // nothing is cut when it passes.
  std::chrono::milliseconds request_timeout{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{5000};
  // How long a write may make no progress (the client reads nothing).
  std::chrono::milliseconds write_timeout{10000};
  // Bytes one request may send (request line, headers and body together);
  // a larger request is cut.
  size_t max_request_bytes = 64 * 1024;
  // The largest answer kova-web generates (/metrics, the JSON API); a
  // larger one is refused with an error that says so, never truncated.
  size_t max_answer_bytes = size_t{256} << 20;
};

}  // namespace kova_web
