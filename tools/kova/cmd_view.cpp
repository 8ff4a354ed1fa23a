// watch and dump: the viewing verbs.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system/kova_endpoints.h"
#include "tools/kova/commands.h"
#include "tools/kova/events.h"
#include "tools/kova/snapshot.h"
#include "tools/kova/snapshot_end.h"

namespace kova_tool {
namespace {

// The prefix as the daemon would store it; "." and "" mean everything.
std::string PrefixOf(const std::string& prefix) { return NormalisePath(prefix); }

bool Shown(const Event& event, std::string_view prefix) {
  if (event.kind == Notification::kRaiseAlert) {
    if (prefix.empty()) return true;
    kivString origin;
    event.alert->GetOrigin(origin);
    return AlertUnder(origin.view(), AlertDaemon(event.alert.get()), prefix);
  }
  return !IsToolMarkerPath(event.path.view()) && PathUnder(event.path.view(), prefix);
}

// Writes one output line; false once standard output is gone (a closed
// pipe), which ends the watch quietly.
bool WriteLine(const std::string& line) {
  return std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fputc('\n', stdout) != EOF;
}

// True once nobody reads standard output any more (the reader of a pipe
// exited), so that a quiet watch does not outlive it.
bool OutputGone() {
  pollfd out{STDOUT_FILENO, POLLOUT, 0};
  return ::poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP)) != 0;
}

// The wait for the next notification: the --timeout limit, or for ever.
int ReceiveTimeout(const GlobalOptions& options) {
  const uint32 ms = TimeoutMs(options);
  return ms == 0 ? -1 : static_cast<int>(ms);
}

}  // namespace

bool IsToolMarkerPath(std::string_view path) {
  return path.substr(0, kSnapshotMarkerPrefix.size()) == kSnapshotMarkerPrefix;
}

int RunWatch(const GlobalOptions& options, const WatchOptions& watch) {
  const std::string prefix = PrefixOf(watch.prefix);
  kivIpcClient viewer(ClientOptions(options));
  int rc = OpenEndpoint(options, kKovaViewerEndpoint, viewer);
  if (rc != kExitOk) return rc;
  SnapshotEnd end;
  bool marking = watch.mark_end;
  if (marking && (rc = end.Start(options, viewer)) != kExitOk) return rc;

  Event event;
  std::string error;
  uint32 number = 0;
  std::span<const uint8> data;
  // Block (waking now and then to notice a closed output) until something
  // arrives, then drain what is there before flushing.
  constexpr int kIdleWaitMs = 1000;
  int wait_ms = kIdleWaitMs;
  while (true) {
    const kivIpcReceiveStatus status = viewer.Receive(wait_ms, number, data);
    if (status == kivIpcReceiveStatus::kClosed) {
      std::fflush(stdout);
      return ReportIpcError(viewer.GetError(), "connection to the daemon lost");
    }
    if (status == kivIpcReceiveStatus::kTimeout) {
      // Caught up with the daemon: show what was printed so far.
      if (std::fflush(stdout) != 0 || OutputGone()) return kExitOk;
      wait_ms = kIdleWaitMs;
      continue;
    }
    wait_ms = 0;
    bool ended = marking && end.IsSynced(number, data);
    if (!ended) {
      if (!DecodeNotification(number, data, event, error)) {
        PrintError("ignoring a notification: " + error);
        continue;
      }
      ended = marking && end.IsMarker(event);
    }
    if (ended) {
      marking = false;
      end.Finish();
      if (!WriteLine(options.json ? std::string(R"({"event":"synced"})") : std::string("# initial tree complete"))) {
        return kExitOk;
      }
      continue;
    }
    if (!Shown(event, prefix)) continue;
    const std::string line = options.json ? DumpJsonLine(EventToJson(event)) : FormatEventText(event);
    if (!WriteLine(line)) return kExitOk;
  }
}

int RunDump(const GlobalOptions& options, const DumpOptions& dump) {
  const std::string prefix = PrefixOf(dump.prefix);
  kivIpcClient viewer(ClientOptions(options));
  int rc = OpenEndpoint(options, kKovaViewerEndpoint, viewer);
  if (rc != kExitOk) return rc;
  // The viewer is registered (its replay queued) once Open returns, so the
  // Sync sent now is answered, or the marker written now is applied, after
  // the replay: see snapshot_end.h.
  SnapshotEnd end;
  if ((rc = end.Start(options, viewer)) != kExitOk) return rc;

  Snapshot snapshot;
  Event event;
  std::string error;
  uint32 number = 0;
  std::span<const uint8> data;
  uint64 malformed = 0;
  const int timeout_ms = ReceiveTimeout(options);
  while (true) {
    const kivIpcReceiveStatus status = viewer.Receive(timeout_ms, number, data);
    if (status == kivIpcReceiveStatus::kClosed) {
      return ReportIpcError(viewer.GetError(), "connection to the daemon lost before the snapshot was complete");
    }
    if (status == kivIpcReceiveStatus::kTimeout) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", timeout_ms / 1000.0);
      PrintError(std::string("timed out: the daemon sent nothing for ") + seconds +
                 " s before the snapshot was complete (see --timeout)");
      return kExitConnection;
    }
    if (end.IsSynced(number, data)) break;
    if (!DecodeNotification(number, data, event, error)) {
      if (malformed++ == 0) PrintError("ignoring a notification: " + error);
      continue;
    }
    if (end.IsMarker(event)) break;
    if (!Shown(event, prefix) || event.kind == Notification::kRaiseAlert) continue;
    switch (event.kind) {
      case Notification::kCreateContainer: snapshot.CreateContainer(event.path.view()); break;
      case Notification::kDeleteContainer: snapshot.DeleteContainer(event.path.view()); break;
      case Notification::kSetAttribute:
        snapshot.SetAttribute(event.path.view(), event.name.view(), std::move(event.value));
        break;
      case Notification::kDeleteAttribute: snapshot.DeleteAttribute(event.path.view(), event.name.view()); break;
      case Notification::kRaiseAlert: break;
    }
  }
  end.Finish();
  viewer.Close();

  std::string out;
  if (options.json) {
    out = DumpJsonLine(snapshot.ToJson(prefix));
    out.push_back('\n');
  } else {
    out = dump.flat ? snapshot.FormatFlat(prefix) : snapshot.FormatTree(prefix);
  }
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    PrintError(std::string("cannot write the snapshot: ") + std::strerror(errno));
    return kExitOutput;
  }
  return kExitOk;
}

}  // namespace kova_tool
