// Listeners of the IPC server: a TCP listener (plain or TLS from the first
// byte) and a Unix-domain stream listener. Each accepts peers and hands every
// one to a new Connection registered with the server core.
//
// Threading: Open and Close are called by the server's owner, never on an
// I/O thread; accepting runs on the listener's own strand. Close returns once
// no accept is running or can start.
#pragma once

#include <memory>
#include <string>

#include <asio/ssl/context.hpp>

#include "system/kiv_types.h"

namespace kiv::ipc {

class ServerCore;

class Listener {
 public:
  virtual ~Listener() = default;
  // Stops accepting and closes the listening socket.
  virtual void Close() = 0;
  // After Close: a Unix listener removes its socket file when it is still
  // the one it created.
  virtual void RemoveFiles() {}
};

// The TLS context of the IP listener when kiv.conf names both a certificate
// and a key; null without TLS. False, with the last error set and a
// "FAILED" trace, when the files cannot be used or only one is set.
bool MakeServerTlsContext(const std::string& certificate, const std::string& private_key,
                          std::shared_ptr<asio::ssl::context>& out);

// Listens on the settings' listen-address and `port` (0: any free port, then
// *bound_port tells which). Null, with the last error set and a "FAILED"
// trace, on failure.
std::shared_ptr<Listener> OpenTcpListener(ServerCore& core, uint16 port, std::shared_ptr<asio::ssl::context> tls,
                                          uint16* bound_port);

// Listens on <run-dir>/<endpoint>.sock, mode 0660. A stale socket file is
// replaced; a live one, or a file that is not a socket, is left alone and
// the open fails. Null, with the last error set and a "FAILED" trace.
std::shared_ptr<Listener> OpenUnixListener(ServerCore& core, const char* endpoint, std::string* path);

}  // namespace kiv::ipc
