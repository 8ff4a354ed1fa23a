// kivDaemonProcess: runs a daemon object in the foreground. Reads as the
// start-up script: command line, directories, tracing, modules, signals,
// then the object's Initialise, RunDaemon on a thread of its own, Shutdown,
// and the shared services last.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "kiv/host/command_line.h"
#include "kiv/host/crash_report.h"
#include "kiv/host/progress_sink.h"
#include "kiv/host/signal_watcher.h"
#include "kiv/host/status_line.h"
#include "system/kiv_config.h"
#include "system/kiv_crash.h"
#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "system/kiv_module.h"
#include "system/kiv_services.h"
#include "system/template/bexSmartPointer.h"

namespace {

uint32 HostTrace() {
  static const uint32 code = kivDebugAllocateCode("kiv.host");
  return code;
}

// One line on standard error for the person who started the daemon; every
// such line reports a failure.
void Tell(const std::string& program, const std::string& text) {
  kivDebugWriteLine(3, (program + ": " + text).c_str());
}

std::string DescribeLastError() {
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) return std::string();
  kivString text;
  error->Describe(text);
  return text.str();
}

void ApplyDirectories(const kiv::HostOptions& options) {
  kivSetConfigDirectory(options.config_dir.c_str());
  kivSetRunDirectory(options.run_dir.c_str());
  kivSetDataDirectory(options.data_dir.c_str());
}

// The local sockets' directory is made, with its missing parents, when it
// does not exist yet, as a service manager makes a runtime directory; 0755,
// since the sockets in it carry their own access rights. False, with the
// reason printed, when it cannot be made or is not a directory.
bool EnsureRunDirectory(const std::string& program, const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    Tell(program, "the run directory " + dir + " is not a directory");
    return false;
  }
  for (size_t end = 1; end <= dir.size(); ++end) {
    if (end != dir.size() && dir[end] != '/') continue;
    const std::string part = dir.substr(0, end);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      Tell(program, "cannot create the run directory " + part + ": " + std::strerror(errno));
      return false;
    }
  }
  kivDebug(HostTrace(), "created the run directory %s", dir.c_str());
  return true;
}

// The [trace] section of kiv.conf, with the command line taking precedence.
// False, with the reason printed, when kiv.conf cannot be read or the trace
// file cannot be opened.
bool ApplyTraceSettings(const std::string& program, const kiv::HostOptions& options) {
  bexSmartPointer<IKIVConfigNode> root;
  if (!kivOpenSystemConfigFile("kiv.conf", &root)) {
    const std::string why = DescribeLastError();
    Tell(program, "cannot read kiv.conf" + (why.empty() ? std::string() : ": " + why));
    return false;
  }
  kivString patterns;
  kivString file;
  bexSmartPointer<IKIVConfigNode> trace;
  if (root->GetChildNode("trace", &trace)) {
    trace->GetString("patterns", patterns);
    trace->GetString("file", file);
  }
  if (options.has_trace_patterns) patterns = options.trace_patterns.c_str();
  if (options.has_trace_file) file = options.trace_file.c_str();
  // An empty --trace is honoured too: it switches off the patterns of kiv.conf.
  if (!patterns.IsEmpty() || options.has_trace_patterns) kivDebugSetPatterns(patterns.c_str());
  if (!file.IsEmpty() && !kivDebugSetFile(file.c_str())) {
    Tell(program, std::string("cannot open trace file ") + file.c_str());
    return false;
  }
  return true;
}

// A module directory that cannot be used is traced and the daemon goes on
// with its built-in modules. Only the default directory may be absent
// without a warning (a build tree or a package without plug-ins has none).
void LoadModules(const kiv::HostOptions& options) {
  bexSmartPointer<IKIVModuleManager> manager;
  kivGetModuleManager(&manager);
  manager->SetModulePath(options.module_path.c_str());
  struct stat st;
  if (!options.has_module_path && ::stat(options.module_path.c_str(), &st) != 0 && errno == ENOENT) {
    kivDebug(HostTrace(), "No module directory %s: built-in modules only", options.module_path.c_str());
    return;
  }
  manager->LoadModules();
  // A crash report can now tell return addresses in the modules.
  kiv::CrashReportNoteLoadedObjects();
}

// The calls into the daemon object: an exception is traced and taken as a
// failure, never let through to the process.
template <typename Call>
bool Guarded(const char* what, Call&& call) {
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    kivDebug(HostTrace(), "ERROR %s threw: %s", what, e.what());
  } catch (...) {
    kivDebug(HostTrace(), "ERROR %s threw an unknown exception", what);
  }
  return false;
}

IKIVDaemonProcess* CreateDaemon(kivDaemonFactory factory) {
  IKIVDaemonProcess* daemon = nullptr;
  if (factory != nullptr) Guarded("the daemon factory", [&] { daemon = factory(); });
  return daemon;
}

// Runs RunDaemon on a thread of its own and waits for it to return.
bool RunWorker(IKIVDaemonProcess* daemon) {
  bool ok = false;
  try {
    std::thread worker([&] {
      kivCrashReportPrepareThread();
      ok = Guarded("RunDaemon", [&] { daemon->RunDaemon(); });
    });
    worker.join();
  } catch (const std::exception& e) {
    kivDebug(HostTrace(), "ERROR cannot start the worker thread: %s", e.what());
    return false;
  }
  return ok;
}

// A process started with standard input, output or error closed would hand
// those numbers to the first files and sockets it opens, and progress lines
// would then be written into them: fill the gaps with /dev/null.
void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

int RunHost(const std::string& program, kivDaemonFactory factory, kivStringArray& args) {
  OpenStandardDescriptors();
  kiv::HostOptions options;
  const int parsed = kiv::ParseHostCommandLine(program.c_str(), args, options);
  if (parsed >= 0) return parsed;

  ApplyDirectories(options);
  if (!ApplyTraceSettings(program, options)) return kivExitStartupFailed;
  if (!EnsureRunDirectory(program, options.run_dir)) return kivExitStartupFailed;
  kivDebugSeq seq(HostTrace(), "kivDaemonProcess", "%s", program.c_str());
  // A crash from here on names its signal, the component the thread was
  // calling into and a backtrace on standard error.
  if (!kivInstallCrashReport(program.c_str())) {
    kivDebug(HostTrace(), "WARNING: cannot install the fatal-signal report");
  }

  // From here on the process may have threads: block the stop signals first.
  if (!kiv::BlockStopSignals()) {
    Tell(program, "cannot block SIGINT and SIGTERM");
    return kivExitInternal;
  }
  LoadModules(options);
  kiv::SignalWatcher signals(HostTrace());
  if (!signals.Start()) {
    Tell(program, "cannot start the signal thread");
    return kivExitInternal;
  }

  IKIVDaemonProcess* daemon = CreateDaemon(factory);
  if (daemon == nullptr) {
    Tell(program, "cannot create the daemon object");
    kivShutdownServices();
    return kivExitInternal;
  }
  kiv_daemon_info info;
  Guarded("GetDaemonInfo", [&] { daemon->GetDaemonInfo(info); });
  kivDebug(HostTrace(), "Starting %s (%s)", info.name.c_str(), info.display_name.c_str());

  bexSmartPointer<IKIVProgressSink> sink;
  sink.AttachNew(kiv::NewProgressSink());
  signals.Attach(daemon);

  int exit_code = kivExitOk;
  bool started = false;
  kivClearLastError();
  if (!Guarded("Initialise", [&] { started = daemon->Initialise(args, *sink); })) started = false;
  if (started) {
    ::sd_notify(0, "READY=1");
    kiv::DaemonStatusLine().Enable("Running");
    if (!RunWorker(daemon)) {
      Tell(program, "the worker loop failed");
      exit_code = kivExitInternal;
    } else if (!signals.StopRequested()) {
      kivDebug(HostTrace(), "WARNING: RunDaemon returned without a stop request");
    }
  } else {
    const std::string why = DescribeLastError();
    Tell(program, "start-up failed" + (why.empty() ? std::string(" (the trace above says where)") : ": " + why));
    ::sd_notify(0, "STATUS=Start-up failed");
    exit_code = kivExitStartupFailed;
  }

  kiv::DaemonStatusLine().Disable();
  ::sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
  signals.Detach();
  Guarded("Shutdown", [&] { daemon->Shutdown(*sink); });
  sink.Release();
  // The host's creation reference: the object goes now unless something
  // still holds it.
  Guarded("Release", [&] { daemon->Release(); });
  kivShutdownServices();
  signals.Stop();
  return exit_code;
}

}  // namespace

int kivDaemonProcess(const char* name, kivDaemonFactory factory, kivStringArray& args, uint32 flags) {
  const std::string program = name != nullptr && name[0] != '\0' ? name : "daemon";
  try {
    return RunHost(program, factory, args);
  } catch (const std::exception& e) {
    Tell(program, std::string("internal error: ") + e.what());
  } catch (...) {
    Tell(program, "internal error");
  }
  return kivExitInternal;
}
