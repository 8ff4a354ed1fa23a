// The kova tool's shared pieces: global options, exit codes, error output
// and opening a connection to one of the daemon's endpoints. Used from the
// tool's single thread only.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "system/kiv_ipc_client.h"
#include "system/kiv_types.h"

namespace kova_tool {

// Exit codes of every verb (documented in `kova --help`).
enum ExitCode : int {
  kExitOk = 0,
  kExitDaemonError = 1,  // the daemon refused the request
  kExitUsage = 2,        // bad command line or value
  kExitConnection = 3,   // cannot connect, connection lost, timed out
  kExitInput = 4,        // publish: input lines were rejected
  kExitOutput = 5,       // the output could not be written
};

struct GlobalOptions {
  std::string socket = "/run/kova";  // a socket, or the daemon's run directory
  std::string host;                  // TCP when set
  uint16 port = 6707;
  bool tls = false;
  std::string tls_ca;
  std::string tls_server_name;  // empty: the --host name
  double timeout_seconds = 10;
  bool json = false;
};

// The option's timeout in milliseconds (0 stays "no limit").
uint32 TimeoutMs(const GlobalOptions& options);

// True when the daemon itself refused (its own module "kovad"), rather than
// the connection or the protocol failing (module "kiv").
bool IsDaemonRefusal(const kivIpcError& error);

// "kova: <message>" on standard error.
void PrintError(std::string_view message);
// Prints an IPC error ("kova: <text> (kovad code 7)") and returns the exit
// code for it: kExitDaemonError for a refusal by the daemon, otherwise
// kExitConnection.
int ReportIpcError(const kivIpcError& error, std::string_view context = {});

// The Unix socket that `options.socket` names for `endpoint`: the path
// itself, or inside a directory <dir>/<endpoint>.sock when it exists, else
// <dir>/<local endpoint>.sock.
std::string ResolveSocketPath(const GlobalOptions& options, const char* endpoint);

// Connects `client` (made with ClientOptions) and opens `endpoint`. On
// failure prints the error, naming the socket or address, and returns its
// exit code; kExitOk on success.
kivIpcClientOptions ClientOptions(const GlobalOptions& options);
int OpenEndpoint(const GlobalOptions& options, const char* endpoint, kivIpcClient& client);

// Points the framework at the data directory of the installed or built tree
// beside the executable (../share/kova), when it is there, so error texts can
// be formatted from the message tables.
void SetDataDirectoryBesideExecutable();

}  // namespace kova_tool
