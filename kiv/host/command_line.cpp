// The host's command line, parsed with CLI11.
#include "kiv/host/command_line.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <vector>

#include "kiv/base/product.h"
#include "system/kiv_daemon.h"

namespace kiv {

namespace {

// Turns the host's arguments into a HostOptions, or into an exit code once help, version text or
// an error has been printed. Defaults are stored first, CLI11 then overwrites the fields whose
// options were given, and the has_ flags are set last, after a successful parse. The validators
// follow CLI11's convention: an empty string accepts the value, any other string is the error
// message.
const CLI::Validator kNotEmpty(
    [](std::string& value) { return value.empty() ? std::string("must not be empty") : std::string(); }, "", "");

// Modules are code the daemon runs: their folder is named absolutely, never
// relative to whatever directory the daemon happens to be started from.
const CLI::Validator kAbsolute(
    [](std::string& value) {
      // Only the leading slash is tested, so "/opt/x" passes and "./x" is refused; whether the
      // directory exists is not checked here.
      return !value.empty() && value[0] == '/'
                 ? std::string()
                 : "'" + value + "' is a relative path; the module directory must be absolute";
    },
    "", "");

std::string Description(const std::string& name) {
  return name +
         " runs in the foreground until it receives SIGINT or SIGTERM; it tells systemd when it is ready and "
         "reports its start-up and shutdown steps on standard error.\n"
         "Framework settings are read from kiv.conf in the configuration directory; --trace and --trace-file "
         "take precedence over its [trace] section.\n";
}

const char* const kFooter =
    "Exit status: 0 after a clean stop, 1 when start-up fails, 2 for a bad command line, 3 for an internal "
    "error (the daemon object cannot be created, or its worker loop failed).";

}  // namespace

// Normalising is purely textual, so the target need not exist: with the executable in /usr/bin,
// "../lib/x" gives /usr/lib/x.
std::string BesideExecutable(const std::string& relative) {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path base = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  return (base / relative).lexically_normal().string();
}

int ParseHostCommandLine(const char* name, const kivStringArray& args, HostOptions& options) {
  const std::string program = name;
  const std::string product = kProductName;
  // The defaults must be in place before the options are added, because capture_default_str copies
  // the bound field's current value into the help text.
  options.config_dir = "/etc/" + product;
  options.run_dir = "/run/" + product;
  options.module_path = BesideExecutable("../lib/" + product + "/modules");
  options.data_dir = BesideExecutable("../share/" + product);

  CLI::App app(Description(program), program);
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", program + " " + kProductVersion, "Print the version and exit");
  app.add_option("--config-dir", options.config_dir, "Directory of the configuration files (kiv.conf and the daemon's)")
      ->type_name("DIR")
      ->check(kNotEmpty)
      ->capture_default_str();
  app.add_option("--run-dir", options.run_dir, "Directory of the local sockets")
      ->type_name("DIR")
      ->check(kNotEmpty)
      ->capture_default_str();
  CLI::Option* module_path =
      app.add_option("--module-path", options.module_path, "Directory of the plug-in modules (*.so) to load; an absolute path");
  module_path->type_name("DIR")->check(kNotEmpty)->check(kAbsolute)->capture_default_str();
  app.add_option("--data-dir", options.data_dir, "Directory of the string and message tables")
      ->type_name("DIR")
      ->check(kNotEmpty)
      ->capture_default_str();
  // No kNotEmpty here: an empty pattern list is a valid way to switch off the patterns of
  // kiv.conf.
  CLI::Option* trace = app.add_option(
      "--trace", options.trace_patterns,
      "Comma-separated glob patterns of trace codes to write in full, for example 'kiv.ipc,kiv.host'");
  trace->type_name("PATTERNS");
  CLI::Option* trace_file =
      app.add_option("--trace-file", options.trace_file, "Also append every trace line to FILE");
  trace_file->type_name("FILE")->check(kNotEmpty);
  app.footer(kFooter);
  app.failure_message([program](const CLI::App*, const CLI::Error& e) {
    return program + ": " + e.what() + "\nRun '" + program + " --help' for the options.\n";
  });

  // These pointers borrow the strings in `args`, which must stay unchanged until parse returns.
  std::vector<const char*> argv;
  for (const kivString& arg : args) argv.push_back(arg.c_str());
  // The parser takes the first element as the program name, so an empty `args` still needs one
  // entry.
  if (argv.empty()) argv.push_back(program.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // Help and version requests also arrive as ParseError, with exit code 0; CLI11's various error
    // codes all become kivExitUsage.
    const int code = app.exit(e, std::cout, std::cerr);
    return code == 0 ? kivExitOk : kivExitUsage;
  }
  // Counting occurrences tells an empty --trace from an absent one, which the string alone cannot.
  options.has_trace_patterns = trace->count() > 0;
  options.has_trace_file = trace_file->count() > 0;
  options.has_module_path = module_path->count() > 0;
  // Negative, so it cannot be mistaken for an exit status; RunHost goes on only in this case.
  return -1;
}

}  // namespace kiv
