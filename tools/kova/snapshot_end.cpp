// The Sync, or the marker write, that ends a snapshot.
#include "tools/kova/snapshot_end.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "system/kova_endpoints.h"
#include "tools/kova/snapshot.h"
#include "kovacore/packets.h"

namespace kova_tool {
namespace {

// Lets a viewer tell where its initial replay ends, by one of two routes that Start picks from the
// viewer's API level. With Sync, IsSynced matches the token in the raw packet, and IsMarker and
// Concerns answer false. Otherwise Start writes a marker over a second connection, which stays
// open until Finish, and IsMarker recognises it among decoded events. The random path and tokens
// made in the constructor tie both routes to one instance.
constexpr const char* kMarkerName = "done";

// The host name with the path separator replaced, so the marker stays one
// top-level container.
std::string HostPart() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "host";
  std::string host(name);
  for (char& c : host) {
    // The cast keeps UTF-8 bytes above 0x7f, which a signed char would make negative and so
    // replace.
    if (c == '.' || static_cast<unsigned char>(c) <= 0x20) c = '-';
  }
  return host;
}

std::string RandomHex() {
  std::random_device device;
  // Two 32-bit draws give 16 hex digits plus the terminator; 16 digits also fit the 64-bit number
  // the constructor parses from them.
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", device(), device());
  return text;
}

}  // namespace

SnapshotEnd::SnapshotEnd()
    : path_(std::string(kSnapshotMarkerPrefix) + HostPart() + "-" + std::to_string(::getpid()) + "-" + RandomHex()),
      token_(RandomHex()),
      sync_token_(std::stoull(RandomHex(), nullptr, 16)) {}

int SnapshotEnd::Start(const GlobalOptions& options, kivIpcClient& viewer) {
  if (viewer.GetApiLevel() >= kKovaApiLevelLatest) {
    sync_ = true;
    if (!kovaSendSync(viewer, sync_token_) || !viewer.Flush()) {
      return ReportIpcError(viewer.GetError(), "cannot ask the daemon where the snapshot ends");
    }
    return kExitOk;
  }
  client_ = std::make_unique<kivIpcClient>(ClientOptions(options));
  kivIpcClient& client = *client_;
  const int rc = OpenEndpoint(options, kKovaSourceEndpoint, client);
  if (rc != kExitOk) return rc;
  Ref<IKIVVariant> value = NewVariant();
  if (!value || !value->SetString(token_.c_str(), static_cast<int>(token_.size()))) {
    PrintError("cannot create the marker value");
    return kExitConnection;
  }
  // Drop actions first: from then on the marker cannot outlive the
  // connection, whatever happens to the tool.
  if (!kovaSendDropAttribute(client, path_, kMarkerName) || !kovaSendDropContainer(client, path_) ||
      !kovaSendSetAttribute(client, path_, kMarkerName, value.get()) || !client.Flush()) {
    return ReportIpcError(client.GetError(), "cannot write the snapshot marker");
  }
  return kExitOk;
}

bool SnapshotEnd::IsSynced(uint32 number, std::span<const uint8> data) const {
  if (!sync_ || number != static_cast<uint32>(kovaViewerPacket::Synced)) return false;
  uint64 token = 0;
  return kovaDecodeSyncPacket(data, token) && token == sync_token_;
}

bool SnapshotEnd::Concerns(const Event& event) const {
  if (sync_) return false;
  // Alerts are ruled out before the path is looked at, so none is hidden as marker traffic.
  if (event.kind == Notification::kRaiseAlert) return false;
  return PathUnder(event.path.view(), path_);
}

bool SnapshotEnd::IsMarker(const Event& event) const {
  if (sync_) return false;
  if (event.kind != Notification::kSetAttribute || event.path.view() != path_ || event.name.view() != kMarkerName) {
    return false;
  }
  return FormatValue(event.value.get()) == token_;
}

void SnapshotEnd::Finish() {
  // client_ is null on the Sync route and after an earlier Finish, so a repeated call does
  // nothing.
  if (client_ && client_->IsConnected()) client_->Close();
  client_.reset();
}

}  // namespace kova_tool
