// The uplink connector's policies: when a log-in may travel in clear, and
// how long to wait between connection attempts.
#include <algorithm>
#include <asio/ip/address.hpp>
#include <mutex>
#include <optional>

#include "kovacore/uplink_connector.h"

namespace kovacore {
namespace {

// Decides whether a password may be sent to a host and how long to pause after failures. The
// connector asks for a refusal before each connection attempt; a non-empty answer leads to the
// retry timer instead of the network. The only shared state is the optional test override, guarded
// by the mutex, which a connector copies once in Initialise.
std::mutex g_backoff_mutex;
std::optional<UplinkBackoff> g_test_backoff;

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() == 9) {
    std::string lower(host);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "localhost") return true;
  }
  std::string literal(host);
  // make_address takes a bare literal, so "[::1]" becomes "::1" first.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(literal, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::string UplinkLoginRefusal(std::string_view host, uint16 port, const kivIpcClientOptions& options) {
  if (options.tls || IsLoopbackHost(host)) return {};
  if (options.tls_configured) return {};  // "tls = false" written out: clear text accepted
  return "refusing to send the uplink password in clear over TCP to " + std::string(host) + ":" +
         std::to_string(port) +
         ", which is not a loopback host; set [ipc-client] tls = true (and tls-ca) in kiv.conf, "
         "or tls = false to allow clear text";
}

std::chrono::milliseconds UplinkRetryDelay(const UplinkBackoff& backoff, uint32 failures, double random01) {
  using std::chrono::milliseconds;
  const milliseconds most = std::max(backoff.most, backoff.first);
  milliseconds base = backoff.first;
  // Stopping at the cap keeps the doubling from overflowing after many failures. With the
  // defaults, failures 1, 2 and 3 give 1000, 2000 and 4000 ms; the sixth reaches 32000, cut to
  // 30000 below.
  for (uint32 i = 1; i < failures && base < most; ++i) base *= 2;
  base = std::min(base, most);
  random01 = std::clamp(random01, 0.0, 1.0);
  const auto stretched = milliseconds(static_cast<int64>(static_cast<double>(base.count()) * (1.0 + random01 / 4)));
  // A base of 4000 ms with random01 at 0.5 becomes 4500; a base already at the cap gets no jitter.
  return std::min(stretched, most);
}

void TEST_SetUplinkBackoff(const UplinkBackoff* backoff) {
  std::lock_guard<std::mutex> lock(g_backoff_mutex);
  if (backoff == nullptr) {
    g_test_backoff.reset();
  } else {
    g_test_backoff = *backoff;
  }
}

UplinkBackoff CurrentUplinkBackoff() {
  std::lock_guard<std::mutex> lock(g_backoff_mutex);
  return g_test_backoff.value_or(UplinkBackoff{});
}

}  // namespace kovacore
