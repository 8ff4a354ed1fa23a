// ClientSocket: the byte stream under kivIpcClient — a non-blocking Unix or
// TCP socket, optionally wrapped in TLS (OpenSSL) with the server's
// certificate and name verified.
//
// Not thread-safe: the client serialises Read and Write under its I/O lock,
// and only waits (poll) outside it. Read and Write never block and never
// raise SIGPIPE; a would-block result tells which poll events to wait for.
#pragma once

#include <string>

#include "system/kiv_types.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kiv::ipc {

struct TlsSettings {
  bool enabled = false;
  std::string ca_file;      // empty: the system's default CAs
  std::string server_name;  // empty: the host connected to
};

class ClientSocket {
 public:
  enum class Io { kDone, kWouldBlock, kClosed, kError };

  ClientSocket() = default;
  ~ClientSocket() { Close(); }
  ClientSocket(const ClientSocket&) = delete;
  ClientSocket& operator=(const ClientSocket&) = delete;

  // Each returns false with `reason` saying what failed (strerror, TLS
  // verification result...). `timeout_ms` 0 waits for ever.
  bool ConnectUnix(const char* path, uint32 timeout_ms, std::string& reason);
  bool ConnectTcp(const char* host, uint16 port, uint32 timeout_ms, const TlsSettings& tls,
                  std::string& reason);

  // kDone: `done` bytes moved (at least one). kWouldBlock: poll for `events`.
  // kClosed: the peer ended the stream (reads only). kError: `reason` set.
  Io Read(void* data, size_t size, size_t& done, short& events, std::string& reason);
  Io Write(const void* data, size_t size, size_t& done, short& events, std::string& reason);

  // Sends a TLS close_notify when it can without waiting, then closes.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int GetFd() const { return fd_; }

 private:
  bool WaitFor(short events, int64 deadline_ms, std::string& reason);
  bool PrepareTls(const TlsSettings& tls, std::string& reason);
  bool StartTls(const char* host, uint32 timeout_ms, const TlsSettings& tls, std::string& reason);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Milliseconds of a monotonic clock.
int64 MonotonicMs();

}  // namespace kiv::ipc
