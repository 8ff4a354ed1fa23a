// The daemon host's command line: the directories it sets, the trace
// settings that override kiv.conf, --help and --version.
//
// Plain functions; nothing here keeps state.
#pragma once

#include <string>

#include "system/kiv_string.h"

namespace kiv {

struct HostOptions {
  std::string config_dir;   // default: /etc/<product>
  std::string run_dir;      // default: /run/<product>
  std::string module_path;  // default: ../lib/<product>/modules beside the executable
  bool has_module_path = false;  // given on the command line
  std::string data_dir;     // default: ../share/<product> beside the executable
  bool has_trace_patterns = false;
  std::string trace_patterns;
  bool has_trace_file = false;
  std::string trace_file;
};

// Parses `args` (args[0] is the program). Returns -1 when the daemon is to
// run with `options`; otherwise the process's exit code, after the help or
// version text (kivExitOk) or a message naming what is wrong (kivExitUsage)
// has been printed.
int ParseHostCommandLine(const char* name, const kivStringArray& args, HostOptions& options);

// "<dir of the executable>/<relative>", normalised; the executable is found
// through /proc/self/exe, and the current directory stands in when it cannot.
std::string BesideExecutable(const std::string& relative);

}  // namespace kiv
