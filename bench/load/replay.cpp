// The replay measurement.
#include "bench/load/replay.h"

#include <cstring>
#include <span>

#include "system/kiv_variant.h"
#include "system/kova_endpoints.h"
#include "kovacore/packets.h"

namespace kova_load {
namespace {

// True for viewer SetAttribute data whose path is `path` and whose value is
// the unsigned integer `value`.
bool IsMarker(std::span<const uint8> data, const std::string& path, uint64_t value) {
  // Encodes the expected packet and compares bytes, so the path, the name "m", the value and its
  // type must all agree. If no variant can be created the answer is simply no match, and the
  // caller reads on.
  std::vector<uint8> expected;
  IKIVVariant* v = nullptr;
  if (!create_IKIVVariant(&v)) return false;
  v->SetUnsigned(value);
  kovaAppendSetAttributePacket(expected, path, "m", v);
  v->Release();
  return data.size() == expected.size() && std::memcmp(data.data(), expected.data(), expected.size()) == 0;
}

// Reads notifications until the marker arrives; false on timeout or loss.
bool WaitForMarker(kivIpcClient& viewer, const std::string& path, uint64_t value, double timeout_s,
                   uint64_t& notifications, std::string& error) {
  uint32 number = 0;
  std::span<const uint8> data;
  while (true) {
    // The limit applies to each Receive, not to the whole wait: 2.5 s becomes 2500 ms and starts
    // again with every notification, so a long replay may take longer than timeout_s as long as
    // packets keep coming.
    const kivIpcReceiveStatus status = viewer.Receive(static_cast<int>(timeout_s * 1000), number, data);
    if (status == kivIpcReceiveStatus::kTimeout) {
      error = "no notification for " + std::to_string(timeout_s) + " s while waiting for the marker";
      return false;
    }
    if (status == kivIpcReceiveStatus::kClosed) {
      error = "viewer connection lost: " + viewer.GetError().Describe().str();
      return false;
    }
    // The number is tested first, so an expected packet is built only for this kind. The marker
    // itself is not added to notifications.
    if (number == 3 && IsMarker(data, path, value)) return true;
    ++notifications;
  }
}

}  // namespace

ReplayResult RunReplay(const Endpoint& endpoint, uint64_t attributes, const std::string& tag, double timeout_s) {
  ReplayResult result;
  kivIpcClientOptions options;
  // Kept 5 s above the longest single receive wait; 60 s gives 65000 ms.
  options.idle_timeout_ms = static_cast<uint32_t>(timeout_s * 1000) + 5000;
  kivIpcClient helper(options);
  kivIpcClient source(options);
  // The helper registers before the source writes anything, so it follows the fill as it happens.
  if (!Connect(helper, endpoint, kKovaViewerEndpoint, result.error)) return result;
  if (!Connect(source, endpoint, kKovaSourceEndpoint, result.error)) return result;
  IKIVVariant* value = nullptr;
  if (!create_IKIVVariant(&value)) {
    result.error = "cannot create a variant";
    return result;
  }
  const std::string root = "replay." + tag;
  const std::string marker = "replay-marker-" + tag;
  const uint64_t fill_start = NowNs();
  std::string path;
  bool ok = true;
  for (uint64_t k = 0; ok && k < attributes; ++k) {
    // The container path changes once per 1000 attributes: k = 2345 writes "a345" in ".c2".
    if (k % 1000 == 0) path = root + ".c" + std::to_string(k / 1000);
    value->SetUnsigned(k);
    ok = kovaSendSetAttribute(source, path, "a" + std::to_string(k % 1000), value);
  }
  value->SetUnsigned(1);
  // The marker follows the fill on the same connection, so seeing it means the sets before it were
  // applied. After a failed set, neither it nor the flush is attempted.
  ok = ok && kovaSendSetAttribute(source, marker, "m", value) && source.Flush();
  if (!ok) {
    value->Release();
    result.error = "source: " + source.GetError().Describe().str();
    return result;
  }
  uint64_t seen = 0;
  if (!WaitForMarker(helper, marker, 1, timeout_s, seen, result.error)) {
    value->Release();
    return result;
  }
  result.fill_s = static_cast<double>(NowNs() - fill_start) / 1e9;
  helper.Abort();

  // The measured viewer: registered when Connect returns, so the marker
  // written next is applied after its replay.
  kivIpcClient viewer(options);
  const uint64_t replay_start = NowNs();
  if (!Connect(viewer, endpoint, kKovaViewerEndpoint, result.error)) {
    value->Release();
    return result;
  }
  // The value must differ from the fill's marker: the cache already holds 1, and a replayed 1 must
  // count as an ordinary notification instead of ending the measurement.
  value->SetUnsigned(2);
  ok = kovaSendSetAttribute(source, marker, "m", value) && source.Flush();
  value->Release();
  if (!ok) {
    result.error = "source: " + source.GetError().Describe().str();
    return result;
  }
  if (!WaitForMarker(viewer, marker, 2, timeout_s, result.notifications, result.error)) return result;
  result.replay_s = static_cast<double>(NowNs() - replay_start) / 1e9;
  viewer.Abort();
  // Both times are already taken, so deleting costs the figures nothing. The marker needs its own
  // call because it lies outside root.
  kovaSendDeleteContainer(source, root);
  kovaSendDeleteContainer(source, marker);
  source.Close();
  result.ok = true;
  return result;
}

}  // namespace kova_load
