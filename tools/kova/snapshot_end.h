// SnapshotEnd: finds the end of a new viewer's initial replay.
//
// At API level 3 the viewer itself asks: it sends Sync(token) right after
// activation, and the daemon answers Synced(token) once it has sent the
// viewer everything queued before it, the replay included. Nothing is
// written, so no monitor, other viewer or upstream daemon sees anything.
//
// A level-2 daemon has no Sync, so there the end is found with a marker:
// the daemon applies every write in the order of its one work queue, and a
// new viewer's replay is queued while the viewer is being activated, so
// once a viewer connection is open, a marker attribute written through a
// second (source) connection is applied after the replay and after every
// write queued before it: every notification the viewer receives before
// the marker's SetAttribute belongs to the complete snapshot. The marker is
// the attribute "done" of a top-level container of its own
// ("kova-snapshot-<host>-<pid>-<random>"), with drop actions registered
// first, so the daemon deletes it again when the source connection closes,
// even if the tool dies. (It is a write like any other: a daemon with an
// uplink forwards it upstream.)
//
// Used from one thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "system/kiv_ipc_client.h"
#include "tools/kova/events.h"
#include "tools/kova/tool.h"

namespace kova_tool {

// Every tool marker container begins with this; watch and dump hide them.
inline constexpr std::string_view kSnapshotMarkerPrefix = "kova-snapshot-";

class SnapshotEnd {
 public:
  SnapshotEnd();
  SnapshotEnd(const SnapshotEnd&) = delete;
  SnapshotEnd& operator=(const SnapshotEnd&) = delete;

  // REQUIRES: `viewer` is open (activated). Sends the Sync on it at level
  // 3, else opens the source connection and sends the marker; returns an
  // exit code (kExitOk on success, the error printed otherwise).
  int Start(const GlobalOptions& options, kivIpcClient& viewer);
  // True for the packet that ends the replay: Synced with this token (at
  // level 3), or the marker's own SetAttribute (`event`, once decoded).
  bool IsSynced(uint32 number, std::span<const uint8> data) const;
  bool IsMarker(const Event& event) const;
  // True for every notification about the marker's container, which the
  // tool leaves out of what it shows.
  bool Concerns(const Event& event) const;
  // Closes the source connection, if any; the daemon then deletes the
  // marker.
  void Finish();

  // Whether the end is found with Sync (false before Start).
  bool UsesSync() const { return sync_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string token_;
  uint64 sync_token_;
  bool sync_ = false;
  std::unique_ptr<kivIpcClient> client_;  // the marker's source; null until Start
};

}  // namespace kova_tool
