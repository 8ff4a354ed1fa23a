// The verbs of the kova tool. Each runs on the calling thread, prints its
// own output and errors, and returns the process exit code (tool.h).
#pragma once

#include <string>
#include <vector>

#include "tools/kova/tool.h"
#include "tools/kova/writes.h"

namespace kova_tool {

// set, unset, mkdir, rmdir, alert: sends one checked write and closes.
int RunWrite(const GlobalOptions& options, SourceWrite& write);

struct PublishOptions {
  std::string origin = "kova";  // origin of alert lines
  bool stop_on_error = false;   // stop at the first bad line
};
// Reads publish lines (writes.h) from standard input over one connection;
// drop actions run when it exits.
int RunPublish(const GlobalOptions& options, const PublishOptions& publish);

struct WatchOptions {
  std::string prefix;
  bool mark_end = false;  // print a line when the initial tree is complete
};
int RunWatch(const GlobalOptions& options, const WatchOptions& watch);

struct DumpOptions {
  std::string prefix;
  bool flat = false;  // "path name = value" lines instead of the tree
};
int RunDump(const GlobalOptions& options, const DumpOptions& dump);

struct PasswdOptions {
  uint32 iterations = 600000;  // PBKDF2 rounds
};
// Reads a password (prompt without echo, or the first line of standard
// input) and prints its hash for a downlink's `password` in kovad.conf.
int RunPasswd(const PasswdOptions& options);

// True for containers that kova tools create for a moment (sync markers);
// watch and dump leave them out.
bool IsToolMarkerPath(std::string_view path);

}  // namespace kova_tool
