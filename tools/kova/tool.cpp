// Options, errors and connecting for the kova tool.
#include "tools/kova/tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>

#include "system/kiv_daemon.h"
#include "system/kova_endpoints.h"
#include "tools/kova/text.h"

namespace kova_tool {
namespace {

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

bool IsDaemonRefusal(const kivIpcError& error) { return error.module == "kovad"; }

uint32 TimeoutMs(const GlobalOptions& options) {
  if (!(options.timeout_seconds > 0)) return 0;
  const double ms = std::ceil(options.timeout_seconds * 1000.0);
  return ms >= 4.0e9 ? 4000000000u : static_cast<uint32>(ms);
}

void PrintError(std::string_view message) {
  std::fflush(stdout);
  std::string line = "kova: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

int ReportIpcError(const kivIpcError& error, std::string_view context) {
  std::string message(context);
  if (!message.empty()) message += ": ";
  if (!error.IsSet()) {
    message += "unknown error";
    PrintError(message);
    return kExitConnection;
  }
  // The text may come from the daemon, so it is shown escaped when it holds
  // controls or bytes that are not UTF-8.
  const kivString described = error.Describe();
  const std::string_view text = described.view();
  message += IsValidUtf8(text) && text.find_first_of("\r\n\x1b") == std::string_view::npos ? std::string(text)
                                                                                            : QuoteToken(text);
  PrintError(message);
  return IsDaemonRefusal(error) ? kExitDaemonError : kExitConnection;
}

std::string ResolveSocketPath(const GlobalOptions& options, const char* endpoint) {
  std::string path = options.socket.empty() ? std::string("/run/kova") : options.socket;
  // A path that names no directory is the socket itself, unless it does not
  // exist and does not look like one: then it is a run directory that is
  // missing, and the error names the socket that was expected in it.
  const bool is_socket = Exists(path) ? !IsDirectory(path) : path.size() > 5 && path.ends_with(".sock");
  if (is_socket) return path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string per_endpoint = path + "/" + endpoint + ".sock";
  if (Exists(per_endpoint)) return per_endpoint;
  return path + "/" + kKovaLocalEndpoint + ".sock";
}

kivIpcClientOptions ClientOptions(const GlobalOptions& options) {
  kivIpcClientOptions client;
  client.timeout_ms = TimeoutMs(options);
  client.tls = options.tls;
  client.tls_ca_file = options.tls_ca.c_str();
  client.tls_server_name = options.tls_server_name.c_str();
  return client;
}

int OpenEndpoint(const GlobalOptions& options, const char* endpoint, kivIpcClient& client) {
  bool connected = false;
  std::string where;
  if (!options.host.empty()) {
    where = options.host + ":" + std::to_string(options.port);
    connected = client.ConnectTcp(options.host.c_str(), options.port);
  } else {
    const std::string path = ResolveSocketPath(options, endpoint);
    where = "unix:" + path;
    connected = client.ConnectUnix(path.c_str());
  }
  // The client's connection errors name the socket or address already.
  if (!connected) return ReportIpcError(client.GetError(), {});
  // Level 3 where the daemon speaks it (Sync for snapshots, refused writes
  // reported), level 2 otherwise.
  if (!client.Open(endpoint, kKovaApiLevel, kKovaApiLevelLatest)) {
    const kivIpcError& error = client.GetError();
    return ReportIpcError(error, IsDaemonRefusal(error) ? std::string() : "opening " + std::string(endpoint) + " at " + where);
  }
  return kExitOk;
}

void SetDataDirectoryBesideExecutable() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  std::string dir(exe, static_cast<size_t>(n));
  dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  const std::string data = dir + "/../share/kova";
  if (::access(data.c_str(), R_OK) == 0) kivSetDataDirectory(data.c_str());
}

}  // namespace kova_tool
