// Reading the [ipc] table of kiv.conf.
#include "kiv/ipc/ipc_settings.h"

#include <memory>
#include <mutex>
#include <optional>

#include "system/kiv_config.h"
#include "system/kiv_debug.h"
#include "system/template/bexSmartPointer.h"

namespace kiv::ipc {
namespace {

// Fills an IpcSettings from a test override or, without one, from the [ipc] table. LoadIpcSettings
// starts from the defaults and hands the table to ReadTable, which overwrites fields whose keys
// are present and acceptable, then adjusts limits that contradict each other. The adjustments come
// last because they compare values from different keys, defaults included. An override bypasses
// file, range checks and adjustments alike.
uint32 TraceCode() {
  // Allocated on the first call and reused afterwards; the language makes this initialisation safe
  // when several threads arrive together.
  static const uint32 code = kivDebugAllocateCode("kiv.ipc");
  return code;
}

// The numeric keys, each with its bounds. Times are given in seconds in the
// file and kept in milliseconds, except the busy-poll window, which is too
// short for either and is given and kept in microseconds.
struct NumericKey {
  const char* name;
  uint64 min;
  uint64 max;
  uint64 scale;  // file unit -> stored unit
  // Each row sets exactly one of the two member pointers, matching the width of its field; the
  // null one is skipped when storing.
  uint64 IpcSettings::*u64 = nullptr;
  uint32 IpcSettings::*u32 = nullptr;
};

constexpr uint64 kMiB = 1024 * 1024;
// Bounds are in file units, and max times scale must fit the target field: 86400 seconds becomes
// 86,400,000 ms, well within 32 bits.
const NumericKey kNumericKeys[] = {
    {"max-frame-bytes", 4096, 1024 * kMiB, 1, nullptr, &IpcSettings::max_frame_bytes},
    {"send-buffer-soft-limit-bytes", 64 * 1024, UINT64_MAX / 2, 1, &IpcSettings::send_soft_limit_bytes},
    {"send-buffer-hard-limit-bytes", 64 * 1024, UINT64_MAX / 2, 1, &IpcSettings::send_hard_limit_bytes},
    {"send-buffer-total-limit-bytes", 64 * 1024, UINT64_MAX / 2, 1, &IpcSettings::send_total_limit_bytes},
    {"receive-buffer-total-limit-bytes", kMiB, UINT64_MAX / 2, 1, &IpcSettings::receive_total_limit_bytes},
    {"heartbeat-seconds", 0, 86400, 1000, nullptr, &IpcSettings::heartbeat_ms},
    {"idle-timeout-seconds", 0, 86400, 1000, nullptr, &IpcSettings::idle_timeout_ms},
    {"max-handshake-frame-bytes", 1024, 1024 * kMiB, 1, nullptr, &IpcSettings::max_handshake_frame_bytes},
    {"hello-timeout-seconds", 0, 86400, 1000, nullptr, &IpcSettings::hello_timeout_ms},
    {"activate-timeout-seconds", 0, 86400, 1000, nullptr, &IpcSettings::activate_timeout_ms},
    {"frame-timeout-seconds", 0, 86400, 1000, nullptr, &IpcSettings::frame_timeout_ms},
    {"max-connections", 0, 1'000'000, 1, nullptr, &IpcSettings::max_connections},
    {"max-connections-per-address", 0, 1'000'000, 1, nullptr, &IpcSettings::max_connections_per_address},
    {"max-local-connections", 0, 1'000'000, 1, nullptr, &IpcSettings::max_local_connections},
    {"max-pending-connections", 0, 1'000'000, 1, nullptr, &IpcSettings::max_pending_connections},
    {"max-pending-per-address", 0, 1'000'000, 1, nullptr, &IpcSettings::max_pending_per_address},
    {"login-backoff-seconds", 0, 3600, 1000, nullptr, &IpcSettings::login_backoff_ms},
    {"login-backoff-max-seconds", 0, 86400, 1000, nullptr, &IpcSettings::login_backoff_max_ms},
    {"io-threads", 1, 64, 1, nullptr, &IpcSettings::io_threads},
    {"busy-poll-microseconds", 0, 100'000, 1, nullptr, &IpcSettings::busy_poll_us},
    {"login-check-threads", 1, 16, 1, nullptr, &IpcSettings::login_check_threads},
    {"login-check-queue", 1, 65536, 1, nullptr, &IpcSettings::login_check_queue},
};

void ReadNumeric(IKIVConfigNode* node, const NumericKey& key, IpcSettings& s) {
  uint64 value = 0;
  if (!node->GetUInt64(key.name, value)) return;  // absent, or wrong type (traced by the store)
  // Checked before scaling, so the multiplication below cannot overflow. A heartbeat-seconds of
  // 86401 is rejected whole, not clamped to 86400.
  if (value < key.min || value > key.max) {
    kivDebug(TraceCode(), "WARNING: kiv.conf [ipc] %s = %llu is outside %llu..%llu; using the default",
             key.name, static_cast<unsigned long long>(value), static_cast<unsigned long long>(key.min),
             static_cast<unsigned long long>(key.max));
    return;
  }
  value *= key.scale;
  if (key.u64 != nullptr) s.*key.u64 = value;
  if (key.u32 != nullptr) s.*key.u32 = static_cast<uint32>(value);
}

// Expects `s` to hold the defaults on entry, since absent or rejected keys leave their field
// untouched.
void ReadTable(IKIVConfigNode* ipc, IpcSettings& s) {
  kivString text;
  if (ipc->GetString("listen-address", text)) {
    if (text.IsEmpty()) {
      kivDebug(TraceCode(), "WARNING: kiv.conf [ipc] listen-address is empty; using %s",
               s.listen_address.c_str());
    } else {
      s.listen_address = text.str();
    }
  }
  for (const NumericKey& key : kNumericKeys) ReadNumeric(ipc, key, s);
  kivStringArray names;
  if (ipc->GetStringArray("remote-endpoints", names)) {
    // Created before the loop so that an empty array yields a present but empty list, which
    // differs from an absent key.
    s.remote_endpoints.emplace();
    for (const kivString& n : names) s.remote_endpoints->push_back(n.str());
  }
  // Stored unchecked, even when empty; MakeServerTlsContext later refuses one without the other.
  if (ipc->GetString("tls-certificate", text)) s.tls_certificate = text.str();
  if (ipc->GetString("tls-private-key", text)) s.tls_private_key = text.str();

  // The hard limit must hold at least one frame, and the soft limit is
  // never above the hard one.
  if (s.send_hard_limit_bytes < uint64{s.max_frame_bytes} + 64) {
    kivDebug(TraceCode(),
             "WARNING: kiv.conf [ipc] send-buffer-hard-limit-bytes is below max-frame-bytes; raised to %llu",
             static_cast<unsigned long long>(uint64{s.max_frame_bytes} + 64));
    s.send_hard_limit_bytes = uint64{s.max_frame_bytes} + 64;
  }
  // The input budget must hold at least one whole frame being gathered.
  if (s.receive_total_limit_bytes < uint64{s.max_frame_bytes} * 2) {
    kivDebug(TraceCode(),
             "WARNING: kiv.conf [ipc] receive-buffer-total-limit-bytes is below twice max-frame-bytes; raised to %llu",
             static_cast<unsigned long long>(uint64{s.max_frame_bytes} * 2));
    s.receive_total_limit_bytes = uint64{s.max_frame_bytes} * 2;
  }
  // This and the next adjustment are made without a trace. With max-frame-bytes at 4096, the
  // default handshake limit of 16384 drops to 4096.
  if (s.max_handshake_frame_bytes > s.max_frame_bytes) s.max_handshake_frame_bytes = s.max_frame_bytes;
  // The first wait wins over the maximum: login-backoff-seconds of 60 lifts the default maximum
  // from 30000 to 60000 ms.
  if (s.login_backoff_max_ms < s.login_backoff_ms) s.login_backoff_max_ms = s.login_backoff_ms;
  // Must follow the raising of the hard limit. With a configured hard limit of 65536 and other
  // defaults, that becomes 16777280 first, and the soft limit drops to 16777280 instead of 65536.
  if (s.send_soft_limit_bytes > s.send_hard_limit_bytes) {
    kivDebug(TraceCode(),
             "WARNING: kiv.conf [ipc] send-buffer-soft-limit-bytes is above the hard limit; lowered to it");
    s.send_soft_limit_bytes = s.send_hard_limit_bytes;
  }
}

// Guards g_override, which is read and replaced only under this lock.
std::mutex g_override_mutex;
std::optional<IpcSettings> g_override;

}  // namespace

bool LoadIpcSettings(IpcSettings& settings) {
  {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    if (g_override) {
      settings = *g_override;
      return true;
    }
  }
  // Clears whatever the caller passed in, so a failed open leaves plain defaults behind and only
  // the return value tells of the failure.
  settings = IpcSettings();
  bexSmartPointer<IKIVConfigNode> root;
  if (!kivOpenSystemConfigFile("kiv.conf", &root)) return false;
  bexSmartPointer<IKIVConfigNode> ipc;
  // A file without an [ipc] table is no error: the defaults stand and the result is true.
  if (root->GetChildNode("ipc", &ipc) && ipc.IsAttached()) ReadTable(*ipc, settings);
  return true;
}

void TEST_SetIpcSettings(const IpcSettings* settings) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  if (settings == nullptr) {
    g_override.reset();
  } else {
    // Keeps a copy, so the caller's object may go away afterwards; only later loads see it.
    g_override = *settings;
  }
}

}  // namespace kiv::ipc
