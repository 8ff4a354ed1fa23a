// kivIpcClient: a blocking client of the wire protocol, a facade over one
// raw ClientConnection run by the process's client I/O thread. This file:
// errors, connecting and the public calls; see client_impl.h for the rest.
#include <cstring>
#include <string>

#include "kiv/ipc/client_errors.h"
#include "kiv/ipc/client_impl.h"
#include "system/kiv_debug.h"

using kiv::ipc::kErrCannotConnect;
using kiv::ipc::kErrConnectionClosed;

// Copies the error so that the rvalue overload, which does the work, can move from it while the
// caller keeps its own.
bool kivIpcClient::Impl::Fail(const kivIpcError& error, bool close) { return Fail(kivIpcError(error), close); }

bool kivIpcClient::Impl::Fail(kivIpcError&& error, bool close) {
  kiv::ipc::SetLastError(error);
  {
    kivAutoLockFastMutex lock(error_mutex_);
    error_ = std::move(error);
  }
  if (close) Shutdown();
  return false;
}

bool kivIpcClient::Impl::FailClosed(std::string_view reason, const kivIpcError* cause) {
  return Fail(kiv::ipc::ConnectionClosedError(address_.view(), reason, cause), true);
}

// The reason handed to FailClosed is a view into cause.text, so cause must stay alive as a local
// until that call returns.
bool kivIpcClient::Impl::FailProtocol(uint32 code, std::string_view detail) {
  kivIpcError cause = kiv::ipc::MakeProtocolError(code, detail);
  return FailClosed(cause.text.view(), &cause);
}

bool kivIpcClient::Impl::FailNotConnected() {
  if (phase_ == Phase::kDisconnected && !address_.IsEmpty()) {
    kivIpcError reason;
    {
      kivAutoLockFastMutex lock(error_mutex_);
      reason = error_;
    }
    if (reason.IsSet()) return Fail(std::move(reason), false);  // why the connection went away
  }
  return Fail(kiv::ipc::MakeClientError(2, kErrConnectionClosed, {address_.view(), "not connected"},
                                        "Not connected" + (address_.IsEmpty() ? std::string() : " to " + address_.str())),
              false);
}

bool kivIpcClient::Impl::FailLocal(uint32 code, std::string_view detail) { return Fail(kiv::ipc::MakeProtocolError(code, detail), false); }

// Stores the address before failing, so GetAddress names the target that was refused even when no
// connection was ever started.
bool kivIpcClient::Impl::FailConnect(const kivString& address, std::string_view reason) {
  address_ = address;
  return Fail(kiv::ipc::CannotConnectError(address.view(), reason), true);
}

bool kivIpcClient::Impl::ConnectUnix(const char* path) {
  kiv::ipc::ClientTarget target;
  target.unix_path = path == nullptr ? "" : path;
  if (target.unix_path.empty()) {
    Reset();
    return FailConnect(kivString("unix:"), "no socket path");
  }
  return StartConnection(std::move(target));
}

bool kivIpcClient::Impl::ConnectTcp(const char* host, uint16 port) {
  kiv::ipc::ClientTarget target;
  // unix_path stays empty here, and that is what sends ClientConnectionImpl::DoConnect down the
  // TCP route.
  target.host = host == nullptr ? "" : host;
  target.port = port;
  return StartConnection(std::move(target));
}

bool kivIpcClient::Impl::Connect(const char* address, uint16 default_port) {
  std::string a = address == nullptr ? "" : address;
  // The prefix is tested before the slash, so "unix:/run/a" gives the path "/run/a", while
  // "/run/a" or "dir/a" is taken whole as a path.
  if (a.rfind("unix:", 0) == 0) return ConnectUnix(a.c_str() + 5);
  if (a.find('/') != std::string::npos) return ConnectUnix(a.c_str());
  std::string host = a;
  std::string port;
  // Brackets keep the colons of an IPv6 host apart from the port: "[::1]:7000" gives host "::1"
  // and port "7000". After the bracket only a colon or the end of the text is accepted.
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return FailConnect(kivString(a), "malformed address");
    host = a.substr(1, close - 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return FailConnect(kivString(a), "malformed address");
      port = a.substr(close + 2);
    }
  } else if (size_t colon = a.find(':'); colon != std::string::npos &&
                                         a.find(':', colon + 1) == std::string::npos) {
    // Reached only with exactly one colon, as in "db:7000". With two or more, as in "::1", the
    // whole text stays the host and the port comes from default_port.
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
  }
  uint32 number = default_port;
  // A trailing colon is left to the next check, so "db:" is reported as an invalid port rather
  // than a missing one.
  if (port.empty() && number == 0 && (a.empty() || a.back() != ':')) {
    return FailConnect(kivString(a), "no port given");
  }
  if (!port.empty() || (a.size() > 0 && a.back() == ':')) {
    number = 0;
    for (char c : port) {
      // Checking number before each multiplication keeps it from overflowing: "655360" reaches
      // 65536 after five digits and stops at the sixth. A five-digit value such as 99999 leaves
      // the loop and is caught by the range check below.
      if (c < '0' || c > '9' || number > 65535) {
        number = 0;
        break;
      }
      number = number * 10 + static_cast<uint32>(c - '0');
    }
    if (number == 0 || number > 65535) {
      return FailConnect(kivString(a), "invalid port '" + port + "'");
    }
  }
  if (host.empty()) return FailConnect(kivString(a), "no host name");
  return ConnectTcp(host.c_str(), static_cast<uint16>(number));
}


// ---- kivIpcClient -----------------------------------------------------------

kivIpcClient::kivIpcClient() : impl_(std::make_unique<Impl>(kivIpcClientOptions{})) {}
kivIpcClient::kivIpcClient(const kivIpcClientOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}
// Defined here, where client_impl.h has made Impl a complete type, as the deleter of
// std::unique_ptr requires.
kivIpcClient::~kivIpcClient() = default;

bool kivIpcClient::ConnectUnix(const char* path) { return impl_->ConnectUnix(path); }
bool kivIpcClient::ConnectTcp(const char* host, uint16 port) { return impl_->ConnectTcp(host, port); }
bool kivIpcClient::Connect(const char* address, uint16 default_port) {
  return impl_->Connect(address, default_port);
}

bool kivIpcClient::Hello(const char* endpoint, uint32 api_min, uint32 api_max,
                         kivIpcWelcome* welcome) {
  return impl_->Hello(endpoint, api_min, api_max, welcome);
}
bool kivIpcClient::Authenticate(uint32 type, const char* ident, const char* password) {
  return impl_->Authenticate(type, ident, password);
}
bool kivIpcClient::Activate(uint32 api_level) { return impl_->Activate(api_level); }
bool kivIpcClient::Open(const char* endpoint, uint32 api_min, uint32 api_max) {
  return impl_->Open(endpoint, api_min, api_max);
}

bool kivIpcClient::SendPacket(uint32 number, const void* data, uint32 size) {
  return impl_->QueuePacket(number, [&](std::vector<uint8>& out) {
    kiv::ipc::AppendBytes(out, data, size);
    return true;
  });
}
bool kivIpcClient::Flush() { return impl_->Flush(); }
size_t kivIpcClient::GetPendingBytes() const {
  kivAutoLockFastMutex lock(impl_->write_mutex_);
  kivAutoLockFastMutex conn_lock(impl_->conn_mutex_);
  const uint64 handed = impl_->conn_ ? impl_->conn_->GetUnsentBytes() : 0;
  return impl_->wbuf_.size() + static_cast<size_t>(handed);
}

bool kivIpcClient::SendPacketEncoded(uint32 number, bool (*encode)(void*, std::vector<uint8>&),
                                     void* context) {
  // A failing encoder is a local error: FailLocal records it and returns false, but leaves the
  // connection up.
  return impl_->QueuePacket(number, [&](std::vector<uint8>& out) {
    if (encode(context, out)) return true;
    return impl_->FailLocal(kiv::ipc::kErrMalformedFrame, "the packet data could not be encoded");
  });
}

bool kivIpcClient::RoundTrip() { return impl_->RoundTrip(); }

bool kivIpcClient::Transaction(uint32 id, uint32 number, const void* data, uint32 size,
                               std::vector<uint8>& reply) {
  return impl_->Transaction(id, number, data, size, reply);
}

kivIpcReceiveStatus kivIpcClient::ReceiveBatch(int timeout_ms, std::span<kivIpcPacket> out, size_t& count) {
  return impl_->ReceiveBatch(timeout_ms, out, count);
}

kivIpcReceiveStatus kivIpcClient::Receive(int timeout_ms, uint32& number,
                                          std::span<const uint8>& data) {
  return impl_->Receive(timeout_ms, number, data);
}

void kivIpcClient::Close() { impl_->Close(true); }
void kivIpcClient::Abort() { impl_->Close(false); }
bool kivIpcClient::IsConnected() const { return impl_->phase_ != Impl::Phase::kDisconnected; }

kivIpcError kivIpcClient::GetError() const {
  kivAutoLockFastMutex lock(impl_->error_mutex_);
  return impl_->error_;
}
int kivIpcClient::GetPollFd() const { return impl_->GetPollFd(); }
const kivString& kivIpcClient::GetAddress() const { return impl_->address_; }
uint32 kivIpcClient::GetApiLevel() const { return impl_->api_level_; }
