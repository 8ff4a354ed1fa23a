// The daemon host: kivDaemonProcess runs an IKIVDaemonProcess object in the
// foreground (command line, signals, readiness notification, exit codes), and
// the shared services a daemon may ask for.
//
// The host calls GetDaemonInfo, Initialise, RunDaemon (on a thread of its
// own) and Shutdown one after the other; SignalStop comes once from a host
// thread when SIGINT or SIGTERM arrives.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

struct kiv_daemon_info {
  kivString name;
  kivString display_name;
  kivString description;
  bool privileged = false;
};

class IKIVProgressSink : public IKIVInterface {
 public:
  virtual void ReportProgress(const char* text) = 0;                 // slot 3

 protected:
  ~IKIVProgressSink() = default;
};

class IKIVDaemonProcess : public IKIVInterface {
 public:
  virtual int getver_IKIVDaemonProcess() = 0;                        // slot 3
  virtual void GetDaemonInfo(kiv_daemon_info& info) = 0;             // slot 4
  virtual bool Initialise(kivStringArray& args, IKIVProgressSink* sink) = 0;  // slot 5
  virtual void Shutdown(IKIVProgressSink* sink) = 0;                 // slot 6
  virtual void RunDaemon() = 0;                                      // slot 7
  virtual void SignalStop() = 0;                                     // slot 8

 protected:
  ~IKIVDaemonProcess() = default;
};

using kivDaemonFactory = IKIVDaemonProcess* (*)();

// Exit codes of kivDaemonProcess.
enum : int {
  kivExitOk = 0,             // clean stop
  kivExitStartupFailed = 1,  // Initialise returned false
  kivExitUsage = 2,          // bad command line
  kivExitInternal = 3,       // the factory failed, or RunDaemon threw
};

// Runs the process as a daemon; returns its exit code. `flags` is reserved
// (0). Options: --config-dir, --run-dir, --module-path, --data-dir, --trace,
// --trace-file, --help, --version.
KIV_API int kivDaemonProcess(const char* name, kivDaemonFactory factory, kivStringArray& args, uint32 flags);

// What the running daemon is doing, for the service manager's status line
// (for example how many peers are connected). Shown from readiness until
// shutdown begins; the progress texts own the line before and after. Safe
// from any thread and cheap: the text is stored and sent by a pool thread,
// so a caller may hold its own locks; the latest text wins.
KIV_API void kivSetDaemonStatus(const char* text);

// Whether a systemd unit `name` (with or without ".service") is installed.
// False (and `exists` false) when the name has characters a unit name cannot.
KIV_API bool kivServiceExists(const char* name, bool& exists);
// Tests only: kivServiceExists looks in `dirs` instead of the systemd unit
// directories; null restores those.
KIV_API void TEST_kivSetServiceDirectories(const kivStringArray* dirs);

// Make sure the shared thread pool, timer pool and I/O manager run.
KIV_API bool kivCheckInitThreadPool();
KIV_API bool kivCheckInitTimerPool();
KIV_API bool kivCheckInitIoManager();

// Directories set by the host from its command line.
KIV_API void kivSetRunDirectory(const char* dir);
KIV_API const char* kivGetRunDirectory();
KIV_API void kivSetDataDirectory(const char* dir);
KIV_API const char* kivGetDataDirectory();
