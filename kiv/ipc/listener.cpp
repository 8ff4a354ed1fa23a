// The TCP and Unix-domain listeners and the TLS context of the IP listener.
#include "kiv/ipc/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <future>

#include "kiv/ipc/connection.h"
#include "kiv/ipc/frame.h"
#include "system/template/bexSmartPointer.h"
#include "kiv/ipc/server_core.h"
#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace kiv::ipc {
namespace {

using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

// A failed accept (out of descriptors, for instance) is retried after this
// pause instead of spinning.
constexpr std::chrono::milliseconds kAcceptRetry(100);

// Keep-alive probes of accepted TCP sockets: a peer that vanished without a
// word is found even when the heartbeat is switched off.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 3;

uint32 ErrorClassOf(const std::error_code& ec) {
  if (ec == asio::error::address_in_use) return 3;
  if (ec == asio::error::access_denied) return 4;
  return 1;
}

bool FailListen(uint32 error_class, const std::string& where, const std::string& reason) {
  kivDebug(IpcTraceCode(), "FAILED listening on %s: %s", where.c_str(), reason.c_str());
  kivSetLastError(error_class, "kiv", kErrListen, where.c_str(), reason.c_str());
  return false;
}

// Refuses a connection the budget has no room for: one throttled trace, an
// ERROR frame when the socket speaks plain frames (written only as far as
// the socket takes it at once), and the socket closed. No connection object
// is made, so a flood of refusals costs little.
void RefuseSocket(ServerCore& core, int fd, bool plain, const PeerInfo& peer, const std::string& why) {
  core.refusals().Trace(IpcTraceCode(), std::chrono::steady_clock::now(),
                        "WARNING: refusing the connection from %s: %s", peer.name.c_str(), why.c_str());
  if (!plain) return;
  kivSetLastError(3, "kiv", kErrTooManyConnections, why.c_str());
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) return;
  std::vector<uint8> frame;
  EncodeError(frame, error.get());
  [[maybe_unused]] const ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

bool FailTls(const std::string& what, const std::string& reason) {
  kivDebug(IpcTraceCode(), "FAILED setting up TLS with %s: %s", what.c_str(), reason.c_str());
  kivSetLastError(1, "kiv", kErrTlsSetup, what.c_str(), reason.c_str());
  return false;
}

// An IPv4 peer of a dual-stack listener arrives as ::ffff:a.b.c.d; it is
// named and judged by its IPv4 address.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

// The accept loop shared by both listeners. Accepting runs on its own
// strand, so that Close cannot race with an accept completing.
template <typename Protocol>
class AcceptLoop : public Listener, public std::enable_shared_from_this<AcceptLoop<Protocol>> {
 public:
  using Acceptor = typename Protocol::acceptor;
  using Socket = typename Protocol::socket;

  AcceptLoop(ServerCore& core, Acceptor acceptor, std::string label)
      : core_(core),
        strand_(asio::make_strand(core.io())),
        acceptor_(std::move(acceptor)),
        retry_(strand_),
        label_(std::move(label)) {}

  void Start() {
    asio::post(strand_, [self = this->shared_from_this()] { self->DoAccept(); });
  }

  void Close() override {
    std::promise<void> closed;
    asio::post(strand_, [this, &closed] {
      std::error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      closed.set_value();
    });
    closed.get_future().wait();
  }

 protected:
  // Wraps an accepted socket, opened on `io`, into a connection living on
  // `io` (on the listener's strand).
  virtual void OnSocket(Socket socket, asio::io_context& io) = 0;

  ServerCore& core_;

 private:
  void DoAccept() {
    acceptor_.async_accept(asio::bind_executor(
        strand_, [self = this->shared_from_this()](const std::error_code& ec, Socket socket) {
          self->OnAccept(ec, std::move(socket));
        }));
  }

  // The thread for a connection is chosen when it has been accepted (not
  // when the accept began, which for two listeners would give both their
  // first connections to the same thread), and the socket is moved onto that
  // thread's context, so its completions are reaped by the thread that runs
  // them.
  std::error_code MoveToIo(Socket& socket, asio::io_context& io) {
    std::error_code ec;
    if (&io == &core_.io()) return ec;
    const auto protocol = acceptor_.local_endpoint(ec).protocol();
    if (ec) return ec;
    const int fd = socket.release(ec);
    if (ec) return ec;  // still owned by `socket`, which closes it
    Socket moved(io);
    moved.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return ec;
    }
    socket = std::move(moved);
    return ec;
  }

  void OnAccept(const std::error_code& ec, Socket socket) {
    if (!acceptor_.is_open() || ec == asio::error::operation_aborted) return;
    if (ec) {
      kivDebug(IpcTraceCode(), "WARNING: accepting on %s failed: %s; retrying", label_.c_str(), ec.message().c_str());
      retry_.expires_after(kAcceptRetry);
      retry_.async_wait([self = this->shared_from_this()](const std::error_code& wait_ec) {
        if (!wait_ec && self->acceptor_.is_open()) self->DoAccept();
      });
      return;
    }
    asio::io_context& io = core_.NextConnectionIo();
    if (const std::error_code moved = MoveToIo(socket, io)) {
      kivDebug(IpcTraceCode(), "WARNING: a connection accepted on %s was closed: handing it to an I/O thread failed: %s",
               label_.c_str(), moved.message().c_str());
    } else {
      OnSocket(std::move(socket), io);
    }
    DoAccept();
  }

  Strand strand_;
  Acceptor acceptor_;
  asio::steady_timer retry_;
  const std::string label_;
};

class TcpListener final : public AcceptLoop<Tcp> {
 public:
  TcpListener(ServerCore& core, Tcp::acceptor acceptor, std::string label, std::shared_ptr<asio::ssl::context> tls)
      : AcceptLoop<Tcp>(core, std::move(acceptor), std::move(label)), tls_(std::move(tls)) {}

 private:
  void OnSocket(Tcp::socket socket, asio::io_context& io) override {
    std::error_code ec;
    const Tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) return;  // the peer is gone already
    socket.set_option(Tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof(int));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof(int));

    const asio::ip::address address = Unmapped(remote.address());
    PeerInfo peer;
    peer.address = address.to_string();
    peer.name = "tcp:" + peer.address + ":" + std::to_string(remote.port());
    peer.local = address.is_loopback();
    PeerBudget::Admission admission = core_.budget().Admit(false, peer.address);
    if (!admission.admitted) return RefuseSocket(core_, fd, !tls_, peer, admission.why);
    peer.budget_ticket = admission.ticket;
    Strand strand = asio::make_strand(io);
    std::unique_ptr<ConnectionStream> stream =
        tls_ ? MakeTlsStream(std::move(socket), *tls_, strand) : MakeTcpStream(std::move(socket), strand);
    auto connection = std::make_shared<Connection>(core_, strand, std::move(stream), std::move(peer));
    core_.budget().Bind(false, connection->peer().address, admission.ticket, connection);
    // The newcomer took the place of the oldest pending connection of the
    // address that holds the most: that one is closed on its own strand.
    if (admission.cut) admission.cut->CutPending(admission.cut_why);
    if (core_.Add(connection, io)) connection->Start();
  }

  // Outlives every connection: the server closes connections before it
  // releases its listeners.
  std::shared_ptr<asio::ssl::context> tls_;
};

class UnixListener final : public AcceptLoop<Local> {
 public:
  UnixListener(ServerCore& core, Local::acceptor acceptor, std::string path, dev_t dev, ino_t ino)
      : AcceptLoop<Local>(core, std::move(acceptor), path), path_(std::move(path)), dev_(dev), ino_(ino) {}

 private:
  void OnSocket(Local::socket socket, asio::io_context& io) override {
    PeerInfo peer{"unix", true, true, "unix"};
    PeerBudget::Admission admission = core_.budget().Admit(true, peer.address);
    if (!admission.admitted) return RefuseSocket(core_, socket.native_handle(), true, peer, admission.why);
    peer.budget_ticket = admission.ticket;
    Strand strand = asio::make_strand(io);
    auto connection = std::make_shared<Connection>(core_, strand, MakeUnixStream(std::move(socket), strand),
                                                   std::move(peer));
    if (core_.Add(connection, io)) connection->Start();
  }

  // Removes the socket file only while it is still the one bound here.
  void RemoveFiles() override {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
};

bool ValidEndpointName(const char* endpoint) {
  if (endpoint == nullptr || *endpoint == '\0') return false;
  if (std::strchr(endpoint, '/') != nullptr || std::strstr(endpoint, "..") != nullptr) return false;
  return std::strlen(endpoint) <= 64;
}

enum class Probe { kStale, kLive, kUnknown };

// Whether a server still answers on the socket file `path`.
Probe ProbeSocket(const std::string& path, int& error) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return Probe::kUnknown;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  error = rc == 0 ? 0 : errno;
  ::close(fd);
  if (rc == 0 || error == EAGAIN || error == EINPROGRESS) return Probe::kLive;
  if (error == ECONNREFUSED || error == ENOENT) return Probe::kStale;
  return Probe::kUnknown;
}

}  // namespace

bool MakeServerTlsContext(const std::string& certificate, const std::string& private_key,
                          std::shared_ptr<asio::ssl::context>& out) {
  out.reset();
  if (certificate.empty() && private_key.empty()) return true;
  if (certificate.empty() || private_key.empty()) {
    return FailTls("kiv.conf [ipc]", "tls-certificate and tls-private-key must be set together");
  }
  std::shared_ptr<asio::ssl::context> tls;
  try {
    tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return FailTls("the TLS library", e.what());
  }
  std::error_code ec;
  tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use,
                   ec);
  if (ec) return FailTls("the TLS library", ec.message());
  tls->use_certificate_chain_file(certificate, ec);
  if (ec) return FailTls("certificate " + certificate, ec.message());
  tls->use_private_key_file(private_key, asio::ssl::context::pem, ec);
  if (ec) return FailTls("private key " + private_key, ec.message());
  if (SSL_CTX_check_private_key(tls->native_handle()) != 1) {
    return FailTls("private key " + private_key, "it does not match certificate " + certificate);
  }
  out = std::move(tls);
  return true;
}

std::shared_ptr<Listener> OpenTcpListener(ServerCore& core, uint16 port, std::shared_ptr<asio::ssl::context> tls,
                                          uint16* bound_port) {
  const std::string& host = core.settings().listen_address;
  std::string where = host + " port " + std::to_string(port);
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return FailListen(1, where, "'" + host + "' is not an IP address"), nullptr;
  const Tcp::endpoint endpoint(address, port);
  Tcp::acceptor acceptor(core.io());
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return FailListen(ErrorClassOf(ec), where, ec.message()), nullptr;
  const uint16 bound = acceptor.local_endpoint(ec).port();
  if (ec) return FailListen(1, where, ec.message()), nullptr;
  if (bound_port != nullptr) *bound_port = bound;
  where = host + " port " + std::to_string(bound) + (tls ? " (TLS)" : "");
  kivDebug(IpcTraceCode(), "Listening on %s", where.c_str());
  auto listener = std::make_shared<TcpListener>(core, std::move(acceptor), where, std::move(tls));
  listener->Start();
  return listener;
}

std::shared_ptr<Listener> OpenUnixListener(ServerCore& core, const char* endpoint, std::string* path_out) {
  if (!ValidEndpointName(endpoint)) {
    kivDebug(IpcTraceCode(), "FAILED listening on local endpoint '%s': not a valid endpoint name",
             endpoint == nullptr ? "(null)" : endpoint);
    kivSetLastError(1, "kiv", kErrEndpointName, endpoint == nullptr ? "" : endpoint);
    return nullptr;
  }
  const std::string path = std::string(kivGetRunDirectory()) + "/" + endpoint + ".sock";
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return FailListen(1, path, "the path is too long for a local socket"), nullptr;
  }

  // Only a socket file that nobody answers on is replaced; anything else at
  // that path is left exactly as it is.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return FailListen(3, path, "the file exists and is not a socket"), nullptr;
    int error = 0;
    switch (ProbeSocket(path, error)) {
      case Probe::kLive:
        return FailListen(3, path, "another server is listening on it"), nullptr;
      case Probe::kUnknown:
        return FailListen(1, path, std::string("cannot tell whether it is in use: ") + std::strerror(error)),
               nullptr;
      case Probe::kStale:
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          return FailListen(4, path, std::string("cannot remove the stale socket: ") + std::strerror(errno)),
                 nullptr;
        }
        kivDebug(IpcTraceCode(), "Removed stale socket %s", path.c_str());
        break;
    }
  } else if (errno != ENOENT) {
    return FailListen(errno == EACCES ? 4 : 1, path, std::strerror(errno)), nullptr;
  }

  std::error_code ec;
  Local::acceptor acceptor(core.io());
  acceptor.open(Local(), ec);
  if (!ec) acceptor.bind(Local::endpoint(path), ec);
  if (ec) return FailListen(ErrorClassOf(ec), path, ec.message()), nullptr;
  // Mode before listen: nobody can connect until then.
  if (::chmod(path.c_str(), 0660) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const std::string reason = std::strerror(errno);
    acceptor.close(ec);
    ::unlink(path.c_str());
    return FailListen(1, path, reason), nullptr;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    const std::string reason = ec.message();
    acceptor.close(ec);
    ::unlink(path.c_str());
    return FailListen(1, path, reason), nullptr;
  }
  kivDebug(IpcTraceCode(), "Listening on %s", path.c_str());
  if (path_out != nullptr) *path_out = path;
  auto listener = std::make_shared<UnixListener>(core, std::move(acceptor), path, st.st_dev, st.st_ino);
  listener->Start();
  return listener;
}

}  // namespace kiv::ipc
