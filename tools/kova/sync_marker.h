// SyncMarker: finds the end of a new viewer's initial replay.
//
// The daemon applies every write in the order of its one work queue, and a
// new viewer's replay is queued while the viewer is being activated. So once
// a viewer connection is open, a marker attribute written through a second
// (source) connection is applied after the replay and after every write
// queued before it: every notification the viewer receives before the
// marker's SetAttribute belongs to the complete snapshot. The marker is the
// attribute "done" of a top-level container of its own
// ("kova-snapshot-<host>-<pid>-<random>"), with drop actions registered
// first, so the daemon deletes it again when the source connection closes,
// even if the tool dies. Used from one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "system/kiv_ipc_client.h"
#include "tools/kova/events.h"
#include "tools/kova/tool.h"

namespace kova_tool {

// Every tool marker container begins with this; watch and dump hide them.
inline constexpr std::string_view kSnapshotMarkerPrefix = "kova-snapshot-";

class SyncMarker {
 public:
  SyncMarker();
  SyncMarker(const SyncMarker&) = delete;
  SyncMarker& operator=(const SyncMarker&) = delete;

  // REQUIRES: the viewer connection is already open (activated). Opens the
  // source connection and sends the marker; returns an exit code (kExitOk
  // on success, the error printed otherwise).
  int Start(const GlobalOptions& options);
  // True for every notification about the marker's container, which the
  // tool leaves out of what it shows.
  bool Concerns(const Event& event) const;
  // True for the marker's own SetAttribute: the replay is complete.
  bool IsMarker(const Event& event) const;
  // Closes the source connection; the daemon then deletes the marker.
  void Finish();

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string token_;
  std::unique_ptr<kivIpcClient> client_;  // null until Start
};

}  // namespace kova_tool
